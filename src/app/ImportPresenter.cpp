#include "app/ImportPresenter.h"

#include "app/Dialogs.h"
#include "app/WindowToolkit.h"
#include "convert/LinkList.h"

namespace mirevan::app {

void importLinkFile(WindowToolkit& toolkit, const std::vector<std::string>& paths)
{
    toolkit.deleteAllRows();
    const convert::LinkListResult list = paths.size() == 1
        ? convert::readLinkList(paths.front())
        : convert::LinkListResult {{}, convert::LinkListError::unreadable};
    if (list.error) {
        toolkit.messageBox(convert::linkListErrorMessage(*list.error), MessageBoxFlags::error, "导入失败！");
        return;
    }
    for (const convert::LinkListRow& lesson : list.rows) {
        const int row = toolkit.appendRow();
        toolkit.setCell(row, LessonColumn::lectureTime, std::to_string(lesson.serial));
        toolkit.setCell(row, LessonColumn::link, lesson.link);
        toolkit.setCell(row, LessonColumn::fileName, lesson.name);
    }
    toolkit.messageBox("导入成功！", MessageBoxFlags::information);
}

} // namespace mirevan::app
