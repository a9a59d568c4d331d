#pragma once

#include <QString>

class QAction;
class QMenu;
class QPoint;
class QWidget;

// The window's modal interactions: message boxes, the folder chooser and popup menus. Tests put
// a scripted answerer in its place, so nothing waits for a person.
class Dialogs
{
public:
    virtual ~Dialogs() = default;

    // A message box with Windows message-box flags; the result as in MessageBoxResult.
    virtual int messageBox(QWidget* parent, const QString& text, int flags, const QString& caption);
    // The chosen folder, or empty text when cancelled.
    virtual QString chooseFolder(QWidget* parent, const QString& title);
    // The action picked from the menu popped up at `position`, or null when dismissed.
    virtual QAction* popupMenu(QMenu& menu, const QPoint& position);
};
