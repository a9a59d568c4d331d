#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace mirevan::desktop {

// One method call on the system or the session bus (sd-bus), with its failures as text.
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
    // Sends the call and waits for its answer, a few seconds at the most; the answer, which this
    // call owns, or nullptr and the reason in problem().
    sd_bus_message* send();
    // What failed: "no system bus: …" or "no session bus: …" when there is none, otherwise the
    // bus's or the service's words; empty while nothing did.
    const std::string& problem() const { return problem_; }
    // The connection, which lives as long as this call: for later calls that belong with it.
    sd_bus* bus() const { return bus_.get(); }

private:
    struct BusUnref
    {
        void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
    };
    struct MessageUnref
    {
        void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
    };

    BusCall(bool system, const char* destination, const char* path, const char* interface, const char* member);
    // Takes the result of an sd-bus function; true when it failed.
    bool failed(int result);

    std::unique_ptr<sd_bus, BusUnref> bus_;
    std::unique_ptr<sd_bus_message, MessageUnref> call_;
    std::unique_ptr<sd_bus_message, MessageUnref> answer_;
    std::string problem_;
};

} // namespace mirevan::desktop
