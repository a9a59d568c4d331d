#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The main window's controls, named as in the form. One list gives both the enumerators and
// their names, so the two cannot drift apart.
#define MIREVAN_CONTROLS(X)  \
    X(分组框2)               \
    X(按钮_登录)             \
    X(单选框1)               \
    X(单选框2)               \
    X(单选框3)               \
    X(单选框4)               \
    X(单选框5)               \
    X(单选框6)               \
    X(按钮_获取)             \
    X(超级列表框_主页)       \
    X(外形框1)               \
    X(图片框1)               \
    X(标签8)                 \
    X(分组框1)               \
    X(标签1)                 \
    X(透明标签_选择输出格式) \
    X(组合框_选择输出格式)   \
    X(透明标签_当前下载路径) \
    X(编辑框_下载路径)       \
    X(按钮_路径)             \
    X(按钮_下载)

enum class Control
{
#define MIREVAN_ENUMERATOR(name) name,
    MIREVAN_CONTROLS(MIREVAN_ENUMERATOR)
#undef MIREVAN_ENUMERATOR
};

// The form name of a control; it is also the widget's object name.
const char* controlName(Control control);

// The window's menus, shown only as popups.
enum class WindowMenu
{
    C, // the lesson list's context menu
};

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

// Everything the program does to its window. Any thread may call these operations: a call from
// another thread is carried out on the window's thread and returns when it is done, one call at a
// time. Texts are UTF-8. Rows and columns of the lesson list are 0-based; writes to rows that do
// not exist are ignored and reads of them give empty text.
class WindowToolkit
{
public:
    using DropHandler = std::function<void(const std::vector<std::string>& paths)>;

    virtual ~WindowToolkit() = default;

    virtual void setVisible(Control control, bool visible) = 0;
    virtual bool isVisible(Control control) = 0;
    virtual void setDisabled(Control control, bool disabled) = 0;
    virtual bool isDisabled(Control control) = 0;
    // Caption of buttons and labels, content of the edit box.
    virtual void setText(Control control, const std::string& text) = 0;
    virtual std::string text(Control control) = 0;
    // BMP file bytes, shown scaled into the picture box; empty bytes clear it.
    virtual void setPicture(Control control, const std::vector<unsigned char>& bmp) = 0;
    virtual void setChecked(Control control, bool checked) = 0;
    virtual bool isChecked(Control control) = 0;
    // Combo box item; -1 selects none.
    virtual void setSelectedIndex(Control control, int index) = 0;
    virtual int selectedIndex(Control control) = 0;

    // The lesson list.
    virtual void deleteAllRows() = 0;
    virtual int appendRow() = 0;
    virtual void setCell(int row, int column, const std::string& text) = 0;
    virtual std::string cell(int row, int column) = 0;
    virtual int rowCount() = 0;
    virtual int selectedRow() = 0; // the first selected row, -1 when none
    virtual void scrollToRow(int row) = 0;

    // Flags and results as in MessageBoxFlags and MessageBoxResult.
    virtual int messageBox(const std::string& text, int flags, const std::string& caption) = 0;
    int messageBox(const std::string& text, int flags) { return messageBox(text, flags, "信息："); }
    // Pops the menu up at the mouse; the index of the item picked, -1 when dismissed.
    virtual int popupMenu(WindowMenu menu) = 0;
    // A folder chooser; the chosen path, or empty text when cancelled.
    virtual std::string browseForFolder(const std::string& title) = 0;
    virtual void setClipboardText(const std::string& text) = 0;
    // Files dropped onto the control are handed to `handler` on the window's thread.
    virtual void setDropHandler(Control control, DropHandler handler) = 0;

    // Processes pending window events when input is waiting; on other threads it does nothing.
    virtual void pumpPendingInput() = 0;
    // Processes pending window events; on other threads it does nothing.
    virtual void processPendingEvents() = 0;
    // Paints at once what is waiting to be repainted.
    virtual void update() = 0;

    // On the window's thread: processes window events until `finished` holds, or `timeout` has
    // passed. `finished` is tested first and again after every wakeWaiters().
    virtual void waitProcessingEvents(
        const std::function<bool()>& finished, std::optional<std::chrono::milliseconds> timeout = std::nullopt)
        = 0;
    // From any thread: lets every wait in progress test its condition again.
    virtual void wakeWaiters() = 0;
};
