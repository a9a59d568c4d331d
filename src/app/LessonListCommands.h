#pragma once

#include "app/Controls.h"

#include <functional>

namespace mirevan::app {

class WindowToolkit;

// The lesson list's context menu and its commands. The copy commands work on the first selected
// row.

// What the menu's batch items do: convert the selected rows again, open the download folder.
struct ListMenuActions
{
    std::function<void()> redownload;
    std::function<void()> openDownloadDirectory;
};

// Right-click on the list: pops up the menu when a row is selected and runs the item picked.
void showListMenu(WindowToolkit& toolkit, const ListMenuActions& actions);

// Puts the text of a cell of the selected row on the clipboard (link, file name or duration).
void copySelectedCell(WindowToolkit& toolkit, LessonColumn column);

// Deletes every row.
void clearLessonList(WindowToolkit& toolkit);

} // namespace mirevan::app
