#pragma once

#include "support/WindowToolkit.h"

#include <QEventLoop>
#include <QThread>

#include <type_traits>

class MainWindow;
class QWidget;

// The window toolkit on Qt widgets. A call from another thread is queued to the window's thread
// and waits until it has run there; this needs the window's thread to serve its event loop (a
// nested one will do), which every long wait on it does.
class QtToolkit : public WindowToolkit
{
public:
    explicit QtToolkit(MainWindow& window);

    using WindowToolkit::messageBox;

    void setVisible(Control control, bool visible) override;
    bool isVisible(Control control) override;
    void setDisabled(Control control, bool disabled) override;
    bool isDisabled(Control control) override;
    void setText(Control control, const std::string& text) override;
    std::string text(Control control) override;
    void setPicture(Control control, const std::vector<unsigned char>& bmp) override;
    void setChecked(Control control, bool checked) override;
    bool isChecked(Control control) override;
    void setSelectedIndex(Control control, int index) override;
    int selectedIndex(Control control) override;

    void deleteAllRows() override;
    int appendRow() override;
    void setCell(int row, int column, const std::string& text) override;
    std::string cell(int row, int column) override;
    int rowCount() override;
    int selectedRow() override;
    void scrollToRow(int row) override;

    int messageBox(const std::string& text, int flags, const std::string& caption) override;
    int popupMenu(WindowMenu menu) override;
    std::string browseForFolder(const std::string& title) override;
    void setClipboardText(const std::string& text) override;
    void setDropHandler(Control control, DropHandler handler) override;

    void pumpPendingInput() override;
    void processPendingEvents() override;
    void update() override;
    void waitProcessingEvents(
        const std::function<bool()>& finished, std::optional<std::chrono::milliseconds> timeout) override;
    void wakeWaiters() override;

private:
    template<typename Function>
    std::invoke_result_t<Function&> onWindowThread(Function&& function);

    QWidget* widget(Control control) const;

    MainWindow& window_;
    std::vector<QEventLoop*> waiters_; // the waits in progress, innermost last
};
