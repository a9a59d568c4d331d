#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace mirevan::desktop {

// One method call on the system or the session bus (sd-bus), with its failures as text.
// Connecting, authenticating and the answer share one deadline, a few seconds from the call's
// making: a bus that accepts and never answers costs no more than a service that does not.
class BusCall
{
public:
    static BusCall toSystem(const char* destination, const char* path, const char* interface, const char* member);
    static BusCall toSession(const char* destination, const char* path, const char* interface, const char* member);

    // Appends arguments as sd_bus_message_append takes them; nothing once something failed.
    template<typename... Arguments>
    void append(const char* types, Arguments... arguments)
    {
        if (problem_.empty())
            failed(sd_bus_message_append(call_.get(), types, arguments...));
    }
    // Sends the call and waits for its answer until the deadline or `stop`; the answer, which
    // this call owns, or nullptr and the reason in problem().
    sd_bus_message* send(std::stop_token stop = {});
    // What failed: "no system bus: …" or "no session bus: …" when there is none, otherwise the
    // bus's or the service's words; empty while nothing did.
    const std::string& problem() const { return problem_; }
    // The connection, which lives as long as this call: for later calls that belong with it.
    sd_bus* bus() const { return bus_.get(); }

private:
    struct BusUnref
    {
        // Flushing a bus still authenticating would wait for it, as long as sd-bus's own limit.
        void operator()(sd_bus* bus) const
        {
            if (sd_bus_is_ready(bus) > 0)
                sd_bus_flush(bus);
            sd_bus_close_unref(bus);
        }
    };
    struct MessageUnref
    {
        void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
    };
    struct SlotUnref
    {
        void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
    };

    BusCall(bool system, const char* destination, const char* path, const char* interface, const char* member);
    // Takes the result of an sd-bus function; true when it failed.
    bool failed(int result);
    static int answered(sd_bus_message* answer, void* self, sd_bus_error* error);

    std::chrono::steady_clock::time_point deadline_;
    std::unique_ptr<sd_bus, BusUnref> bus_;
    std::unique_ptr<sd_bus_message, MessageUnref> call_;
    std::unique_ptr<sd_bus_message, MessageUnref> answer_;
    std::string problem_;
};

} // namespace mirevan::desktop
