#pragma once

#include "desktop/BusCall.h"

#include <memory>
#include <stop_token>
#include <string>

namespace mirevan::desktop {

// The desktop's own "do not suspend" for a window's work, asked of the XDG desktop portal on the
// session bus (org.freedesktop.portal.Inhibit, the suspend flag): a desktop that suspends on
// idle by rules of its own hears it there. Held while this object lives: its request is closed
// when the object goes, and by the portal when the process's connection ends, however it ends.
class PortalInhibitor
{
public:
    // Asks the portal for `window` (as the portal names one: "x11:1e00007"; empty when it has no
    // such name) for the reason `why`, until the bus's deadline or `stop`. Where no session bus
    // or no portal answers, the result holds nothing and says why.
    static std::unique_ptr<PortalInhibitor> take(
        const std::string& window, const std::string& why, std::stop_token stop = {});

    PortalInhibitor(const PortalInhibitor&) = delete;
    PortalInhibitor& operator=(const PortalInhibitor&) = delete;
    ~PortalInhibitor();

    bool held() const { return !request_.empty(); }
    // Why nothing is held; empty when something is.
    const std::string& problem() const { return problem_; }

private:
    explicit PortalInhibitor(BusCall call);

    BusCall call_; // its connection: the request lives as long as it does
    std::string request_; // the object that stands for it
    std::string problem_;
};

} // namespace mirevan::desktop
