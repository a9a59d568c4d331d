#pragma once

#include <QString>

#include <string>
#include <vector>

class QAction;
class QMenu;
class QPoint;
class QWidget;

namespace mirevan::app {

// Windows message-box flags: one icon, optionally combined with the Yes/No buttons.
namespace MessageBoxFlags {
constexpr int plain = 0;
constexpr int yesNo = 4;
constexpr int error = 16;
constexpr int question = 32;
constexpr int warning = 48;
constexpr int information = 64;
} // namespace MessageBoxFlags

// What a message box returns.
namespace MessageBoxResult {
constexpr int ok = 0;
constexpr int cancel = 1;
constexpr int abort = 2;
constexpr int retry = 3;
constexpr int ignore = 4;
constexpr int yes = 5;
constexpr int no = 6;
} // namespace MessageBoxResult

// A box with buttons of its own, each a text: which one means what is the caller's. UTF-8.
struct ChoiceBox
{
    std::string text;
    int icon = MessageBoxFlags::plain; // one of MessageBoxFlags' icons
    std::vector<std::string> buttons; // left to right
    int defaultButton = 0; // what Enter presses
    int escapeButton = 0; // what Escape, or closing the box, presses
    std::string caption = "信息：";
};

// The window's modal interactions: message boxes, the folder chooser and popup menus. Tests put
// a scripted answerer in its place, so nothing waits for a person.
class Dialogs
{
public:
    virtual ~Dialogs() = default;

    // A message box with Windows message-box flags; the result as in MessageBoxResult.
    virtual int messageBox(QWidget* parent, const QString& text, int flags, const QString& caption);
    // The index of the button pressed.
    virtual int choiceBox(QWidget* parent, const ChoiceBox& box);
    // The chosen folder, or empty text when cancelled.
    virtual QString chooseFolder(QWidget* parent, const QString& title);
    // The action picked from the menu popped up at `position`, or null when dismissed.
    virtual QAction* popupMenu(QMenu& menu, const QPoint& position);
    // Opens the address in the user's browser; false when none could take it.
    virtual bool openUrl(const QString& url);
    // Opens a local file or folder with the program the desktop has for it (a video player, a
    // file manager); false when none could take it.
    virtual bool openLocalFile(const QString& path);
};

} // namespace mirevan::app
