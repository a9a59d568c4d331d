#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <string>

namespace mirevan::app {

// The program's icon in the desktop's tray, there while a batch runs or the window is hidden:
// the batch's progress in its tooltip, a click brings the window back, and its menu offers
// 显示窗口, 停止下载 and 退出. Where the desktop has no tray it never shows.
class BatchTray : public QObject
{
    Q_OBJECT

public:
    struct Actions
    {
        std::function<void()> showWindow;
        std::function<void()> stopBatch;
        std::function<void()> quit;
    };

    BatchTray(const QIcon& icon, Actions actions);

    // Whether the desktop has a tray now (a StatusNotifierItem host or an XEmbed tray).
    static bool available();
    bool shown() const { return icon_.isVisible(); }
    QMenu& menu() { return menu_; }
    QString toolTip() const { return icon_.toolTip(); }

    void setBatchRunning(bool running);
    void setWindowHidden(bool hidden);
    // The batch's progress line, for the tooltip.
    void setProgress(const std::string& progress);

private:
    void update();

    QSystemTrayIcon icon_;
    QMenu menu_;
    QAction* stop_ = nullptr;
    Actions actions_;
    bool running_ = false;
    bool hidden_ = false;
};

} // namespace mirevan::app
