#pragma once

#include "app/Controls.h"

namespace mirevan::app {

class WindowToolkit;

// The lesson list's context menu and its commands. They work on the first selected row.

// Right-click on the list: pops up the menu when a row is selected and runs the item picked.
void showListMenu(WindowToolkit& toolkit);

// Puts the text of a cell of the selected row on the clipboard (link, file name or duration).
void copySelectedCell(WindowToolkit& toolkit, LessonColumn column);

// Deletes every row.
void clearLessonList(WindowToolkit& toolkit);

} // namespace mirevan::app
