#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace mirevan::hls {

// The bytes that a batch's transfers bring, all of them together: counted, for the speed the user
// sees, and held to a rate when one is set, so that others on the line keep their share. A
// transfer may take bytes while the allowance is not spent; what one piece takes beyond it is
// owed, and waited out by all. Safe from any thread.
class TransferRate
{
public:
    using Clock = std::chrono::steady_clock;

    // `bytesPerSecond`: 0 for no limit.
    explicit TransferRate(std::uint64_t bytesPerSecond = 0);

    std::uint64_t limit() const { return limit_; }
    // `bytes` arrived.
    void count(std::uint64_t bytes);
    // How long until a transfer may take bytes again: zero when it may now.
    Clock::duration untilAllowed() const;
    // Waits until a transfer may take bytes; false when `stop` came first.
    bool awaitTurn(std::stop_token stop) const;
    // All the bytes counted.
    std::uint64_t total() const;
    // Bytes per second over the last few whole seconds; nullopt before the first has passed.
    std::optional<double> recent() const;

private:
    // Under the lock: the allowance grown by the time since it was last grown.
    void refill(Clock::time_point now) const;
    // Under the lock: the second of `now` since the start.
    std::int64_t secondOf(Clock::time_point now) const;

    const std::uint64_t limit_;
    const double burst_; // the most the allowance grows to: the most that comes at once
    const Clock::time_point started_ = Clock::now();
    mutable std::mutex mutex_;
    mutable double allowance_;
    mutable Clock::time_point refilled_ = started_;
    std::uint64_t total_ = 0;
    // Bytes by second since the start, in the slot of the second modulo their number.
    std::array<std::uint64_t, 8> bySecond_ {};
    std::int64_t lastSecond_ = 0;
};

} // namespace mirevan::hls
