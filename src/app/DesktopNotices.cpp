#include "app/DesktopNotices.h"

#include "desktop/DesktopNotification.h"

#include <QDBusConnection>
#include <QWidget>

namespace mirevan::app {

namespace {

// The session bus's address as the environment gives it now; libdbus, under QtDBus, reads it
// once for the process.
QString sessionBusAddress()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return QString::fromLocal8Bit(address);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QString()
                             : QStringLiteral("unix:path=") + QString::fromLocal8Bit(runtime) + QStringLiteral("/bus");
}

} // namespace

DesktopNotices::DesktopNotices(QWidget& window)
    : window_(window)
    , connectionName_(QStringLiteral("mirevan-notices-%1").arg(reinterpret_cast<quintptr>(this), 0, 16))
{ }

DesktopNotices::~DesktopNotices()
{
    // Ended before its connection goes.
    sender_ = {};
    if (listening_)
        QDBusConnection::disconnectFromBus(connectionName_);
}

void DesktopNotices::show(const std::string& summary, const std::string& body, bool critical)
{
    // One notice at a time: the one before, should it still wait for the bus, is stopped and
    // joined as its thread is replaced.
    sender_ = std::jthread(
        [this, summary, body, critical](std::stop_token stop) { send(summary, body, critical, std::move(stop)); });
}

void DesktopNotices::send(const std::string& summary, const std::string& body, bool critical, std::stop_token stop)
{
    // Connected at the first notice, not before: a window that never shows one never asks for the
    // session bus. A connection of its own, to the address the environment gives now, tried again
    // at the next notice when there was no bus: Qt's shared one stays as it was first made.
    if (!listening_) {
        QDBusConnection bus = QDBusConnection::connectToBus(sessionBusAddress(), connectionName_);
        listening_ = bus.isConnected()
            && bus.connect(QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
        if (!listening_)
            QDBusConnection::disconnectFromBus(connectionName_);
    }
    last_ = desktop::notify({summary, body, "mirevan", true, critical}, std::move(stop)).id;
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
