/*
 * Meters bytes shared by many transfers, with a token bucket for the limit and a ring of
 * per-second counters for the speed. A transfer waits in awaitTurn, takes its bytes and reports
 * them through count, which may push the allowance below zero. Waiting reserves nothing, so
 * several transfers can be let through on the same allowance and the debt then delays them all.
 * One mutex guards the allowance and the counters.
 */
#include "hls/TransferRate.h"

#include "support/Waiter.h"

#include <algorithm>

namespace mirevan::hls {

namespace {

// The seconds the recent speed is taken over.
constexpr std::int64_t recentSeconds = 3;

} // namespace

// A tenth of a second's worth, and at least one piece of libcurl's, comes at once: a second's
// bytes stay close to the limit.
TransferRate::TransferRate(std::uint64_t bytesPerSecond)
    : limit_(bytesPerSecond)
    , burst_(std::max(static_cast<double>(bytesPerSecond) / 10, 16.0 * 1024))
    , allowance_(burst_)
{ }

void TransferRate::refill(Clock::time_point now) const
{
    // Debt is paid off by the same growth: at 1,000,000 bytes a second, 40 ms add 40,000. The cap
    // at burst_ keeps an idle spell from being saved up.
    const double grown = std::chrono::duration<double>(now - refilled_).count() * static_cast<double>(limit_);
    allowance_ = std::min(burst_, allowance_ + grown);
    refilled_ = now;
}

std::int64_t TransferRate::secondOf(Clock::time_point now) const
{
    return std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
}

void TransferRate::count(std::uint64_t bytes)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    total_ += bytes;
    // The ring has eight slots, so at most eight are emptied however long the gap: from second 2
    // to second 20, the loop runs from 13 to 20.
    const std::int64_t second = secondOf(now);
    // The slots of the seconds that passed without a byte are emptied.
    for (std::int64_t passed = std::max(lastSecond_ + 1, second - std::ssize(bySecond_) + 1); passed <= second;
         ++passed)
        bySecond_[static_cast<size_t>(passed) % bySecond_.size()] = 0;
    // The time was read before the lock, so another thread may have counted a later second
    // already; this must not move back, or a slot in use would be emptied again.
    lastSecond_ = std::max(lastSecond_, second);
    bySecond_[static_cast<size_t>(second) % bySecond_.size()] += bytes;
    if (limit_ > 0) {
        refill(now);
        allowance_ -= static_cast<double>(bytes);
    }
}

TransferRate::Clock::duration TransferRate::untilAllowed() const
{
    if (limit_ == 0)
        return {};
    std::lock_guard lock(mutex_);
    refill(Clock::now());
    if (allowance_ > 0)
        return {};
    // Waits until the allowance reaches one byte: a debt of 40,000 at 1,000,000 a second gives
    // 40.001 ms. The extra tick makes up for the cast's truncation, so a spent allowance never
    // yields zero, which means "go".
    return std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double>((1 - allowance_) / static_cast<double>(limit_)))
        + Clock::duration(1);
}

bool TransferRate::awaitTurn(std::stop_token stop) const
{
    // Asked anew after each wait, since other transfers may have spent what grew meanwhile.
    for (auto wait = untilAllowed(); wait > Clock::duration::zero(); wait = untilAllowed()) {
        if (!support::waitUnlessStopped(wait, stop))
            return false;
    }
    return !stop.stop_requested();
}

std::uint64_t TransferRate::total() const
{
    std::lock_guard lock(mutex_);
    return total_;
}

std::optional<double> TransferRate::recent() const
{
    std::lock_guard lock(mutex_);
    const std::int64_t now = secondOf(Clock::now());
    const std::int64_t seconds = std::min(now, recentSeconds);
    if (seconds < 1)
        return std::nullopt;
    std::uint64_t bytes = 0;
    // The running second is left out as incomplete: at second 10 this sums 7, 8 and 9. Seconds
    // after lastSecond_ brought nothing, and their slots may still hold older bytes, so they are
    // skipped.
    for (std::int64_t second = now - seconds; second < now; ++second) {
        if (second <= lastSecond_ && lastSecond_ - second < std::ssize(bySecond_))
            bytes += bySecond_[static_cast<size_t>(second) % bySecond_.size()];
    }
    return static_cast<double>(bytes) / static_cast<double>(seconds);
}

} // namespace mirevan::hls
