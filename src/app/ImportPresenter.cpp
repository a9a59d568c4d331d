#include "app/ImportPresenter.h"

#include "app/Dialogs.h"
#include "app/WindowToolkit.h"
#include "convert/LinkList.h"
#include "support/AtomicFile.h"

namespace mirevan::app {

void importLinkFile(WindowToolkit& toolkit, const std::vector<std::string>& paths)
{
    toolkit.deleteAllRows();
    std::optional<std::vector<convert::LinkListRow>> rows;
    if (paths.size() == 1)
        rows = convert::parseLinkList(support::readWholeFile(paths.front()).value_or(std::string()));
    if (!rows) {
        toolkit.messageBox("格式：M3U8外链----文件名称", MessageBoxFlags::error, "导入失败！");
        return;
    }
    for (const convert::LinkListRow& lesson : *rows) {
        const int row = toolkit.appendRow();
        toolkit.setCell(row, LessonColumn::lectureTime, std::to_string(lesson.serial));
        toolkit.setCell(row, LessonColumn::link, lesson.link);
        toolkit.setCell(row, LessonColumn::fileName, lesson.name);
    }
    toolkit.messageBox("导入成功！", MessageBoxFlags::information);
}

} // namespace mirevan::app
