/*
 * Makes one D-Bus method call and waits for its answer in a poll loop of its own. The constructor
 * opens the bus, builds the message and starts the deadline; arguments are appended next, then
 * send() runs the loop until answered() stores a reply or problem_ is set. Once problem_ holds
 * text, the later steps do nothing, so a caller may check for failure just once, after send().
 */
#include "desktop/BusCall.h"

#include "support/FileDescriptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace mirevan::desktop {

namespace {

// The services called answer at once; one that does not is not waited for long.
constexpr std::chrono::seconds answerLimit(5);

} // namespace

BusCall BusCall::toSystem(const char* destination, const char* path, const char* interface, const char* member)
{
    return BusCall(true, destination, path, interface, member);
}

BusCall BusCall::toSession(const char* destination, const char* path, const char* interface, const char* member)
{
    return BusCall(false, destination, path, interface, member);
}

BusCall::BusCall(bool system, const char* destination, const char* path, const char* interface, const char* member)
    : deadline_(std::chrono::steady_clock::now() + answerLimit)
{
    // Opening only starts connecting and authenticating; send() waits for them.
    sd_bus* bus = nullptr;
    const int opened = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    if (opened < 0) {
        problem_ = std::string(system ? "no system bus: " : "no session bus: ") + std::strerror(-opened);
        return;
    }
    bus_.reset(bus);
    sd_bus_message* call = nullptr;
    const int made = sd_bus_message_new_method_call(bus, &call, destination, path, interface, member);
    call_.reset(call);
    failed(made);
}

int BusCall::answered(sd_bus_message* answer, void* self, sd_bus_error*)
{
    auto& call = *static_cast<BusCall*>(self);
    if (const sd_bus_error* error = sd_bus_message_get_error(answer)) {
        call.problem_ = error->message != nullptr ? error->message : error->name;
        return 0;
    }
    // The message is only borrowed during the callback; the extra reference keeps it readable
    // after send() returns.
    call.answer_.reset(sd_bus_message_ref(answer));
    return 0;
}

sd_bus_message* BusCall::send(std::stop_token stop)
{
    if (!problem_.empty())
        return nullptr;
    using namespace std::chrono;
    const auto left = [this] { return duration_cast<microseconds>(deadline_ - steady_clock::now()); };
    sd_bus_slot* slot = nullptr;
    // Its own timeout is the deadline's, at least a microsecond: none (0) would be sd-bus's 25 s.
    if (failed(sd_bus_call_async(bus_.get(), &slot, call_.get(), answered, this,
            static_cast<std::uint64_t>(std::max<std::int64_t>(1, left().count())))))
        return nullptr;
    // Dropping the slot on return cancels a call still pending, so answered() is never run later
    // with a stale `this`.
    const std::unique_ptr<sd_bus_slot, SlotUnref> pending(slot);
    const support::FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Writing to the eventfd ends a poll in progress. Declared after `wake`, the callback is
    // destroyed first, so it never writes to a closed descriptor.
    const std::stop_callback woken(stop, [&wake] { ::eventfd_write(wake.get(), 1); });
    while (answer_ == nullptr && problem_.empty()) {
        int processed = 0;
        // Drained before polling: messages sd-bus has already read in would not make its
        // descriptor readable again.
        while ((processed = sd_bus_process(bus_.get(), nullptr)) > 0 && answer_ == nullptr && problem_.empty()) { }
        if (answer_ != nullptr || !problem_.empty() || failed(processed))
            break;
        // Checked after processing, so an answer already received wins over a stop.
        if (stop.stop_requested()) {
            problem_ = "stopped before an answer";
            break;
        }
        // sd-bus's own timeouts (the method call's, authenticating's) all end later.
        if (left().count() <= 0) {
            problem_ = "no answer in " + std::to_string(answerLimit.count()) + " s";
            break;
        }
        const int events = sd_bus_get_events(bus_.get());
        if (failed(events))
            break;
        pollfd watched[] {{sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0}, {wake.get(), POLLIN, 0}};
        // Rounded up: 400 µs left gives 1 ms, where truncating to 0 would make the loop spin.
        const auto milliseconds = (left().count() + 999) / 1000;
        if (::poll(watched, 2, static_cast<int>(milliseconds)) < 0 && errno != EINTR && failed(-errno))
            break;
    }
    return answer_.get();
}

bool BusCall::failed(int result)
{
    if (result >= 0)
        return false;
    // The first failure is kept, as later ones tend to follow from it.
    if (problem_.empty())
        problem_ = std::strerror(-result);
    return true;
}

} // namespace mirevan::desktop
