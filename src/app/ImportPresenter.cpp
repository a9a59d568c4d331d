#include "app/ImportPresenter.h"

#include "app/Dialogs.h"
#include "app/WindowToolkit.h"
#include "convert/LinkList.h"

namespace mirevan::app {

namespace {

std::string messageFor(convert::LinkListError error)
{
    switch (error) {
    case convert::LinkListError::tooLarge:
        return "文件过大（超过 64 MiB），不是课程列表！";
    case convert::LinkListError::zeroCharacter:
        return "文件含有空字符，不是文本文件！";
    case convert::LinkListError::unreadable:
    case convert::LinkListError::noLesson:
        break;
    }
    return "格式：M3U8外链----文件名称";
}

} // namespace

void importLinkFile(WindowToolkit& toolkit, const std::vector<std::string>& paths)
{
    toolkit.deleteAllRows();
    const convert::LinkListResult list = paths.size() == 1
        ? convert::readLinkList(paths.front())
        : convert::LinkListResult {{}, convert::LinkListError::unreadable};
    if (list.error) {
        toolkit.messageBox(messageFor(*list.error), MessageBoxFlags::error, "导入失败！");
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
