#include "app/DesktopNotices.h"

#include "desktop/DesktopNotification.h"

#include <QDBusConnection>
#include <QWidget>

namespace mirevan::app {

DesktopNotices::DesktopNotices(QWidget& window)
    : window_(window)
{ }

bool DesktopNotices::show(const std::string& summary, const std::string& body)
{
    // Connected at the first notice, not before: a window that never shows one never asks for the
    // session bus.
    if (!listening_) {
        listening_ = QDBusConnection::sessionBus().connect(QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    }
    const desktop::NotificationResult shown = desktop::notify({summary, body, "mirevan", true});
    last_ = shown.id;
    return shown.problem.empty();
}

void DesktopNotices::onActionInvoked(uint id, const QString& action)
{
    if (id != last_ || id == 0 || action != QStringLiteral("default"))
        return;
    window_.showNormal();
    window_.raise();
    window_.activateWindow();
}

} // namespace mirevan::app
