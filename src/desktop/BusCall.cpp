#include "desktop/BusCall.h"

#include <cstdint>
#include <cstring>

namespace mirevan::desktop {

namespace {

// The services called answer at once; one that does not is not waited for long.
constexpr std::uint64_t answerLimitMicroseconds = 5'000'000;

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
{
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

sd_bus_message* BusCall::send()
{
    if (!problem_.empty())
        return nullptr;
    sd_bus_error error {}; // SD_BUS_ERROR_NULL, whose compound literal is not C++
    sd_bus_message* answer = nullptr;
    const int sent = sd_bus_call(bus_.get(), call_.get(), answerLimitMicroseconds, &error, &answer);
    answer_.reset(answer);
    if (sent < 0) {
        problem_ = sd_bus_error_is_set(&error) && error.message != nullptr ? error.message : std::strerror(-sent);
        sd_bus_error_free(&error);
        return nullptr;
    }
    return answer;
}

bool BusCall::failed(int result)
{
    if (result >= 0)
        return false;
    if (problem_.empty())
        problem_ = std::strerror(-result);
    return true;
}

} // namespace mirevan::desktop
