#include "desktop/SleepInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace mirevan::desktop {

namespace {

// logind answers at once; one that does not is not waited for long.
constexpr std::uint64_t answerLimitMicroseconds = 5'000'000;

struct BusUnref
{
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref
{
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// An error of sd-bus's (a negative errno) in words.
std::string errorText(int error)
{
    return std::strerror(-error);
}

} // namespace

SleepInhibitor SleepInhibitor::take(std::string_view who, std::string_view why)
{
    SleepInhibitor inhibitor;
    sd_bus* opened = nullptr;
    if (const int error = sd_bus_open_system(&opened); error < 0) {
        inhibitor.problem_ = "no system bus: " + errorText(error);
        return inhibitor;
    }
    const std::unique_ptr<sd_bus, BusUnref> bus(opened);
    sd_bus_message* made = nullptr;
    if (const int error = sd_bus_message_new_method_call(bus.get(), &made, "org.freedesktop.login1",
            "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit");
        error < 0) {
        inhibitor.problem_ = "cannot ask logind: " + errorText(error);
        return inhibitor;
    }
    const std::unique_ptr<sd_bus_message, MessageUnref> call(made);
    const std::string whoText(who);
    const std::string whyText(why);
    if (const int error = sd_bus_message_append(call.get(), "ssss", "sleep", whoText.c_str(), whyText.c_str(), "block");
        error < 0) {
        inhibitor.problem_ = "cannot ask logind: " + errorText(error);
        return inhibitor;
    }
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message* answered = nullptr;
    const int error = sd_bus_call(bus.get(), call.get(), answerLimitMicroseconds, &failure, &answered);
    const std::unique_ptr<sd_bus_message, MessageUnref> answer(answered);
    if (error < 0) {
        inhibitor.problem_ = "logind did not give a lock: "
            + (sd_bus_error_is_set(&failure) && failure.message != nullptr ? std::string(failure.message)
                                                                           : errorText(error));
        sd_bus_error_free(&failure);
        return inhibitor;
    }
    int lock = -1;
    if (const int read = sd_bus_message_read(answer.get(), "h", &lock); read < 0) {
        inhibitor.problem_ = "logind's answer holds no lock: " + errorText(read);
        return inhibitor;
    }
    // The answer owns its descriptor; the lock lives in a copy of ours.
    inhibitor.lock_ = support::FileDescriptor(::fcntl(lock, F_DUPFD_CLOEXEC, 3));
    if (!inhibitor.held())
        inhibitor.problem_ = "cannot keep logind's lock: " + errorText(-errno);
    return inhibitor;
}

} // namespace mirevan::desktop
