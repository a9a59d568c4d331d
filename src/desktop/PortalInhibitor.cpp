/*
 * Asks the desktop portal not to suspend, and withdraws that request on destruction. take() sends
 * Inhibit and stores the returned object path, which is what marks the inhibitor as held. The
 * destructor calls Close on that path over the same connection.
 */
#include "desktop/PortalInhibitor.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace mirevan::desktop {

namespace {

constexpr const char* portal = "org.freedesktop.portal.Desktop";
// Inhibit's flags: 1 logout, 2 switching the user, 4 suspending, 8 the session going idle.
constexpr std::uint32_t suspendFlag = 4;

} // namespace

PortalInhibitor::PortalInhibitor(BusCall call)
    : call_(std::move(call))
{ }

std::unique_ptr<PortalInhibitor> PortalInhibitor::take(
    const std::string& window, const std::string& why, std::stop_token stop)
{
    std::unique_ptr<PortalInhibitor> inhibitor(new PortalInhibitor(
        BusCall::toSession(portal, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit", "Inhibit")));
    // The call is used in its final place, since send() hands sd-bus a pointer to it.
    BusCall& call = inhibitor->call_;
    call.append("sua{sv}", window.c_str(), suspendFlag, 1, "reason", "s", why.c_str());
    sd_bus_message* answer = call.send(std::move(stop));
    const char* request = nullptr;
    if (answer == nullptr)
        inhibitor->problem_ = "the desktop's portal did not answer: " + call.problem();
    else if (const int read = sd_bus_message_read(answer, "o", &request); read < 0)
        inhibitor->problem_ = std::string("the desktop's portal gave no request: ") + std::strerror(-read);
    else
        inhibitor->request_ = request;
    return inhibitor;
}

PortalInhibitor::~PortalInhibitor()
{
    if (!held())
        return;
    // Not waited for: the connection's end closes it too, should the portal not hear this.
    sd_bus_message* close = nullptr;
    if (sd_bus_message_new_method_call(
            call_.bus(), &close, portal, request_.c_str(), "org.freedesktop.portal.Request", "Close")
        >= 0) {
        sd_bus_message_set_expect_reply(close, 0);
        // This may only queue the message; call_ is destroyed after this body, and its deleter
        // flushes a ready bus.
        sd_bus_send(call_.bus(), close, nullptr);
    }
    // Drops our own reference; null is accepted if creation failed.
    sd_bus_message_unref(close);
}

} // namespace mirevan::desktop
