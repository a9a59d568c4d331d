/*
 * Shows a desktop notice through one Notify call on the session bus, and returns either the
 * server's id or the reason for failing.
 */
#include "desktop/DesktopNotification.h"

#include "desktop/BusCall.h"

namespace mirevan::desktop {

NotificationResult notify(const Notification& notification, std::stop_token stop)
{
    NotificationResult result;
    BusCall call = BusCall::toSession(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
    if (!call.problem().empty()) {
        result.problem = call.problem();
        return result;
    }
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's)
    call.append(
        "susss", "Mirevan", 0u, notification.icon.c_str(), notification.summary.c_str(), notification.body.c_str());
    // An array takes its count first: two strings make one action, its key and its label.
    if (notification.activatable)
        call.append("as", 2, "default", "打开");
    else
        call.append("as", 0);
    // Urgency 2 is critical, 1 normal.
    call.append("a{sv}", 2, "desktop-entry", "s", "mirevan", "urgency", "y", notification.critical ? 2 : 1);
    call.append("i", -1);
    // A failed append ends here too, as send() then returns nullptr.
    sd_bus_message* answer = call.send(std::move(stop));
    if (answer == nullptr) {
        result.problem = "the notification server did not answer: " + call.problem();
        return result;
    }
    if (sd_bus_message_read(answer, "u", &result.id) < 0)
        result.problem = "the notification server's answer holds no id";
    return result;
}

} // namespace mirevan::desktop
