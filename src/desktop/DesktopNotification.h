#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

namespace mirevan::desktop {

// A notice on the user's desktop, shown by the notification server of the session bus
// (org.freedesktop.Notifications).
struct Notification
{
    std::string summary;
    std::string body;
    std::string icon; // an icon name of the theme, the application's own
    bool activatable = false; // offers the default action ("ActionInvoked" with "default")
    bool critical = false; // something went wrong: the server keeps it until the user sees it
};

// How the notice went: the server's id for it, or why none was shown.
struct NotificationResult
{
    std::uint32_t id = 0;
    std::string problem; // empty when shown
};

// Shows `notification`; where there is no session bus or no notification server, or `stop` comes
// before the answer, nothing is shown and the result says why.
NotificationResult notify(const Notification& notification, std::stop_token stop = {});

} // namespace mirevan::desktop
