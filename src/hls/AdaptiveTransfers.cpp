/*
 * Judges a server's transfer count by the throughput measured with it. received() and finished()
 * fill a window; look() closes it once it is long enough and then doubles the count, goes back to
 * the last one that paid, or leaves it. look() must be called often, as idleness is known only
 * from the state seen at each look. refused() caps the count at once and discards the open window.
 */
#include "hls/AdaptiveTransfers.h"

#include "support/TextRules.h"

#include <algorithm>
#include <utility>

namespace mirevan::hls {

namespace {

// What more transfers must add to a window's throughput to count as paying.
constexpr double margin = 1.1;

std::string speedText(double bytesPerSecond)
{
    return support::byteSizeText(bytesPerSecond) + "/s";
}

} // namespace

std::string transferChangeText(const TransferChange& change)
{
    const std::string counts
        = "transfers to " + change.host + ": " + std::to_string(change.to) + " (were " + std::to_string(change.from);
    switch (change.reason) {
    case TransferChange::Reason::more:
        return counts + "; " + speedText(change.throughput) + " with " + std::to_string(change.from)
            + (change.compared > 0 ? ", " + speedText(change.compared) + " with fewer)" : ")");
    case TransferChange::Reason::fewer:
        return counts + "; " + speedText(change.throughput) + " with " + std::to_string(change.from) + ", "
            + speedText(change.compared) + " with " + std::to_string(change.to) + ")";
    case TransferChange::Reason::refused:
        break;
    }
    return change.host + " answered " + std::to_string(change.status) + " with " + std::to_string(change.from)
        + " transfers at once: at most " + std::to_string(change.to) + " from now on";
}

// A start of 8 with a most of 4 gives 4, and zeros give 1. So count_ is at least 1, which the
// clamp in refused() needs.
AdaptiveTransfers::AdaptiveTransfers(size_t start, size_t most)
    : count_(std::max<size_t>(1, std::min(start, most)))
    , most_(std::max<size_t>(1, most))
    , paid_(count_)
{ }

std::optional<TransferChange> AdaptiveTransfers::look(Clock::time_point now, bool idle)
{
    if (!windowStart_) {
        windowStart_ = lastLook_ = now;
        idle_ = idle;
        windowBytes_ = 0;
        windowFinished_ = 0;
        return std::nullopt;
    }
    // The time since the last look is charged to the state seen then, so idle_ may be replaced
    // only after this.
    if (idle_)
        idleTime_ += now - lastLook_;
    idle_ = idle;
    lastLook_ = now;
    const auto elapsed = now - *windowStart_;
    const bool round = climbing_ && windowFinished_ >= count_ && elapsed >= shortestRound;
    if (elapsed < windowLength() && !round)
        return std::nullopt;
    const double throughput = static_cast<double>(windowBytes_) / std::chrono::duration<double>(elapsed).count();
    // Less than a tenth idle: under 25 ms of a 250 ms window.
    const bool telling = idleTime_ * 10 < elapsed;
    windowStart_ = now;
    windowBytes_ = 0;
    windowFinished_ = 0;
    idleTime_ = {};
    // An idle window stops at the left side and leaves started_ alone, so the window dropped as
    // the first is the first busy one.
    if (!telling || !std::exchange(started_, true))
        return std::nullopt;

    double compared = 0;
    if (count_ > paid_) {
        // If 8 transfers gave 10 MB/s and 16 are being tried, 11 MB/s or less goes back to 8; more
        // makes 16 the count that paid, and 32 may be next.
        if (throughput <= paidThroughput_ * margin) {
            TransferChange change {.from = count_,
                .to = paid_,
                .reason = TransferChange::Reason::fewer,
                .throughput = throughput,
                .compared = paidThroughput_};
            count_ = paid_;
            settledUntil_ = now + settle;
            climbing_ = false;
            return change;
        }
        compared = paidThroughput_;
        paid_ = count_;
    }
    paidThroughput_ = throughput;
    if (count_ >= most_ || now < settledUntil_)
        return std::nullopt;
    TransferChange change {.from = count_,
        .to = std::min(most_, count_ * 2),
        .reason = TransferChange::Reason::more,
        .throughput = throughput,
        .compared = compared};
    count_ = change.to;
    climbing_ = climbing_ && count_ < most_;
    return change;
}

void AdaptiveTransfers::refused(Clock::time_point now, size_t ceiling)
{
    settledUntil_ = now + settle;
    climbing_ = false;
    count_ = paid_ = std::clamp<size_t>(ceiling, 1, count_);
    // With count_ equal to paid_, the next window that counts is recorded without a comparison.
    paidThroughput_ = 0;
    windowStart_.reset(); // the window held refused transfers: it tells nothing
}

} // namespace mirevan::hls
