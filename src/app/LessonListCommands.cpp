#include "app/LessonListCommands.h"

#include "support/WindowToolkit.h"

void showListMenu(WindowToolkit& toolkit)
{
    if (toolkit.selectedRow() == -1)
        return;
    // The items of menu "C", in order: link, file name, duration, clear.
    switch (toolkit.popupMenu(WindowMenu::C)) {
    case 0:
        copySelectedCell(toolkit, 1);
        break;
    case 1:
        copySelectedCell(toolkit, 2);
        break;
    case 2:
        copySelectedCell(toolkit, 3);
        break;
    case 3:
        clearLessonList(toolkit);
        break;
    default:
        break;
    }
}

void copySelectedCell(WindowToolkit& toolkit, int column)
{
    toolkit.setClipboardText(toolkit.cell(toolkit.selectedRow(), column));
    toolkit.messageBox("复制成功！", MessageBoxFlags::information);
}

void clearLessonList(WindowToolkit& toolkit)
{
    toolkit.deleteAllRows();
    toolkit.messageBox("清空成功！", MessageBoxFlags::information);
}
