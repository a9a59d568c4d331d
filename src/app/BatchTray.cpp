/*
 * Two flags, batch running and window hidden, decide between them whether the icon shows and
 * whether its stop item can be picked; the setters store a flag and let update() work out both
 * again. Clicks and menu items only call the actions given at construction.
 */
#include "app/BatchTray.h"

namespace mirevan::app {

BatchTray::BatchTray(const QIcon& icon, Actions actions)
    : icon_(icon)
    , actions_(std::move(actions))
{
    icon_.setToolTip(QStringLiteral("Mirevan"));
    menu_.addAction(QStringLiteral("显示窗口"), this, [this] { actions_.showWindow(); });
    stop_ = menu_.addAction(QStringLiteral("停止下载"), this, [this] { actions_.stopBatch(); });
    menu_.addAction(QStringLiteral("退出"), this, [this] { actions_.quit(); });
    // The icon does not take ownership of the menu, so the menu has to live as a member beside it.
    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            actions_.showWindow();
    });
    // Needs stop_ set, since update() dereferences it; with both flags still false the icon starts
    // hidden.
    update();
}

bool BatchTray::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void BatchTray::setBatchRunning(bool running)
{
    running_ = running;
    // Otherwise the last progress line would stay in the tooltip while a hidden window keeps the
    // icon there.
    if (!running)
        icon_.setToolTip(QStringLiteral("Mirevan"));
    update();
}

void BatchTray::setWindowHidden(bool hidden)
{
    hidden_ = hidden;
    update();
}

void BatchTray::setProgress(const std::string& progress)
{
    icon_.setToolTip(QStringLiteral("Mirevan\n") + QString::fromStdString(progress));
}

void BatchTray::update()
{
    stop_->setEnabled(running_);
    icon_.setVisible((running_ || hidden_) && available());
}

} // namespace mirevan::app
