#pragma once

#include "app/Controls.h"
#include "app/Dialogs.h"

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

class QTreeWidgetItem;

namespace mirevan::app {

class MainWindow;

// Everything the program does to its window, on Qt widgets. Texts are UTF-8. Rows of the lesson
// list are 0-based; writes to rows that do not exist are ignored and reads of them give empty
// text.
//
// Any thread may call these operations: a call from another thread is carried out on the
// window's thread and returns when it is done, one call at a time. That needs the window's
// thread to serve its event loop (a nested one will do), which every long wait on it does.
class WindowToolkit
{
public:
    using DropHandler = std::function<void(const std::vector<std::string>& paths)>;

    explicit WindowToolkit(MainWindow& window);

    // Runs `function` on the window's thread and gives back its result: the one way in which
    // other threads reach the window.
    template<typename Function>
    std::invoke_result_t<Function&> onWindowThread(Function&& function)
    {
        if constexpr (std::is_void_v<std::invoke_result_t<Function&>>) {
            runOnWindowThread(function);
        } else {
            std::invoke_result_t<Function&> result {};
            runOnWindowThread([&] { result = function(); });
            return result;
        }
    }

    void setVisible(Control control, bool visible);
    // The control's own state: a control inside a hidden panel still counts as shown.
    bool isVisible(Control control);
    void setDisabled(Control control, bool disabled);
    bool isDisabled(Control control);
    // Caption of buttons and labels, content of the edit box.
    void setText(Control control, const std::string& text);
    std::string text(Control control);
    // BMP file bytes, shown scaled into the picture box; empty bytes clear it.
    void setPicture(Control control, const std::vector<unsigned char>& bmp);
    // The text shown when the mouse rests on the control; empty text shows none.
    void setToolTip(Control control, const std::string& text);
    void setChecked(Control control, bool checked);
    bool isChecked(Control control);

    // The lesson list.
    void deleteAllRows();
    int appendRow();
    void setCell(int row, LessonColumn column, const std::string& text);
    std::string cell(int row, LessonColumn column);
    int rowCount();
    int selectedRow(); // the first selected row, -1 when none
    std::vector<int> selectedRows(); // in list order
    void scrollToRow(int row);
    // The text shown when the mouse rests on a cell; empty text shows none.
    void setCellToolTip(int row, LessonColumn column, const std::string& text);
    std::string cellToolTip(int row, LessonColumn column);
    // What a row holds beside its cells; empty text for none.
    void setRowData(int row, RowData field, const std::string& value);
    std::string rowData(int row, RowData field);

    // Flags and results as in MessageBoxFlags and MessageBoxResult.
    int messageBox(const std::string& text, int flags, const std::string& caption = "信息：");
    // The index of the button pressed.
    int choiceBox(const ChoiceBox& box);
    // Pops the menu up at the mouse; the index of the item picked, -1 when dismissed.
    int popupMenu(WindowMenu menu);
    // Whether the login button offers the account menu (退出登录) when clicked.
    void setAccountMenu(bool offered);
    // A folder chooser; the chosen path, or empty text when cancelled.
    std::string browseForFolder(const std::string& title);
    void setClipboardText(const std::string& text);
    // Opens the address in the user's browser.
    void openInBrowser(const std::string& url);
    // Opens a file or folder with the program the system has for it; false when none could.
    bool openLocalFile(const std::string& path);
    // Whether the main window is the one the user works in now.
    bool isActive();
    // The main window as the desktop portal names a window: "x11:<id>" under X11; empty where
    // it has no such name (Wayland without an exported handle, no window system).
    std::string portalWindowName();
    // A notice on the desktop that brings the window back when activated, sent without waiting
    // for the desktop; where the desktop has no notification server none shows.
    void noticeOnDesktop(const std::string& summary, const std::string& body, bool critical = false);
    // Files dropped onto the control are handed to `handler` on the window's thread.
    void setDropHandler(Control control, DropHandler handler);

    // Processes pending window events when input is waiting; on other threads it does nothing.
    void pumpPendingInput();
    // Processes pending window events; on other threads it does nothing.
    void processPendingEvents();
    // Paints at once what is waiting to be repainted.
    void update();

private:
    void runOnWindowThread(const std::function<void()>& work);
    // The list's item at `row`, on the window's thread; null for no such row or column.
    QTreeWidgetItem* rowOf(int row, LessonColumn column);
    bool onOwnThread() const;

    MainWindow& window_;
};

} // namespace mirevan::app
