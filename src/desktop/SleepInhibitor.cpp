/*
 * Asks logind over the system bus for a "block" lock on sleep and keeps a copy of the descriptor
 * it answers with. Each step that fails leaves its reason in problem_ and the result without a
 * lock. The copy is numbered 3 or above, clear of the standard streams, and closes on exec, so a
 * program started later does not inherit the lock.
 */
#include "desktop/SleepInhibitor.h"

#include "desktop/BusCall.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mirevan::desktop {

SleepInhibitor SleepInhibitor::take(std::string_view who, std::string_view why, std::stop_token stop)
{
    SleepInhibitor inhibitor;
    BusCall call = BusCall::toSystem(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit");
    // The bus call takes C strings, and a string_view need not end in a zero byte.
    const std::string whoText(who);
    const std::string whyText(why);
    call.append("ssss", "sleep", whoText.c_str(), whyText.c_str(), "block");
    if (!call.problem().empty()) {
        inhibitor.problem_ = call.problem();
        return inhibitor;
    }
    sd_bus_message* answer = call.send(std::move(stop));
    int lock = -1;
    if (answer == nullptr) {
        inhibitor.problem_ = "logind did not give a lock: " + call.problem();
    } else if (const int read = sd_bus_message_read(answer, "h", &lock); read < 0) {
        // sd-bus returns errors as negative errno values, hence the sign.
        inhibitor.problem_ = std::string("logind's answer holds no lock: ") + std::strerror(-read);
    } else {
        // The answer owns its descriptor; the lock lives in a copy of ours.
        inhibitor.lock_ = support::FileDescriptor(::fcntl(lock, F_DUPFD_CLOEXEC, 3));
        if (!inhibitor.held())
            inhibitor.problem_ = std::string("cannot keep logind's lock: ") + std::strerror(errno);
    }
    return inhibitor;
}

} // namespace mirevan::desktop
