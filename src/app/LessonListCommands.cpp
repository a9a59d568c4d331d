/*
 * Maps the item picked in the list's menu to its command: copying and clearing are done here
 * through the toolkit, the two batch items through the caller's callbacks.
 */
#include "app/LessonListCommands.h"

#include "app/Dialogs.h"
#include "app/WindowToolkit.h"

namespace mirevan::app {

void showListMenu(WindowToolkit& toolkit, const ListMenuActions& actions)
{
    // Also what lets the copy commands use selectedRow() without a check of their own.
    if (toolkit.selectedRow() == -1)
        return;
    // The items of menu "C", in order: link, file name, duration, clear, convert again, open the
    // download folder.
    switch (toolkit.popupMenu(WindowMenu::C)) {
    // The numbers are positions in the menu, so a change to its order has to be made here too.
    case 0:
        copySelectedCell(toolkit, LessonColumn::link);
        break;
    case 1:
        copySelectedCell(toolkit, LessonColumn::fileName);
        break;
    case 2:
        copySelectedCell(toolkit, LessonColumn::duration);
        break;
    case 3:
        clearLessonList(toolkit);
        break;
    case 4:
        actions.redownload();
        break;
    case 5:
        actions.openDownloadDirectory();
        break;
    // A menu dismissed without a pick ends here and changes nothing.
    default:
        break;
    }
}

void copySelectedCell(WindowToolkit& toolkit, LessonColumn column)
{
    toolkit.setClipboardText(toolkit.cell(toolkit.selectedRow(), column));
    toolkit.messageBox("复制成功！", MessageBoxFlags::information);
}

void clearLessonList(WindowToolkit& toolkit)
{
    // The rows go at once, with no question first; the box only confirms it.
    toolkit.deleteAllRows();
    toolkit.messageBox("清空成功！", MessageBoxFlags::information);
}

} // namespace mirevan::app
