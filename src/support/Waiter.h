#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace mirevan::support {

// How a thread waits for a condition that other threads make true. The window's waiter goes on
// processing window events while it waits; a terminal's just blocks.
class Waiter
{
public:
    virtual ~Waiter() = default;

    // Returns once `finished` holds or `timeout` has passed. `finished` is tested first and again
    // after every wake().
    virtual void waitUntil(
        const std::function<bool()>& finished, std::optional<std::chrono::milliseconds> timeout = std::nullopt)
        = 0;
    // From any thread: lets every wait in progress test its condition again.
    virtual void wake() = 0;
};

// Blocks the waiting thread on a condition variable.
class BlockingWaiter final : public Waiter
{
public:
    void waitUntil(const std::function<bool()>& finished,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    void wake() override;

private:
    std::mutex mutex_;
    std::condition_variable woken_;
};

// Waits `length`, or less when `stop` comes first; false then.
bool waitUnlessStopped(std::chrono::nanoseconds length, std::stop_token stop);

} // namespace mirevan::support
