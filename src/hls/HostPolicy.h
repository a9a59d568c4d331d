#pragma once

#include "hls/AdaptiveTransfers.h"
#include "hls/ProxyChoice.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mirevan::hls {

// What the transfers to one server ("scheme://host:port") may do, from what it has shown of
// itself: how many it gets at once (its count when the count adapts, its limit after it said "too
// many"), and whether it answers byte ranges well enough for a segment to come in parts. The
// fetcher's transfers consult it and tell it what they met; it knows nothing of segments.
class HostPolicy
{
public:
    using Clock = std::chrono::steady_clock;

    // How long a lowered limit holds before one more transfer is tried.
    static constexpr std::chrono::seconds refusalMemory {30};

    // With `adaptive`, the count follows the throughput (see AdaptiveTransfers).
    HostPolicy(std::string name, std::optional<AdaptiveTransfers> adaptive);

    const std::string& name() const { return name_; }
    size_t running() const { return running_; }
    // The transfers it may have at once, the fetcher's own limit aside.
    size_t room() const;
    // Whether one more may start now; after a quiet while, a lowered limit grows by one.
    bool hasRoom(Clock::time_point now);
    void started() { ++running_; }
    // One of its transfers ended; how many ran at once with it.
    size_t ended() { return running_--; }

    // It answered "too many" (`status`: 503 or 429) while `atOnce` of its transfers ran: fewer from
    // now on. The change of its limit, when it fell.
    std::optional<TransferChange> refused(Clock::time_point now, size_t atOnce, int status);

    // Whether a segment of it may come in parts: it has answered no range wrongly so far.
    bool takesParts() const { return takesParts_; }
    // It ignored, refused or misread a range, or takes none: whole segments from now on.
    void refusesParts() { takesParts_ = false; }

    // How its segments are fetched: the way the transcoder would reach it, then libcurl's own
    // (where it may lead elsewhere), then not at all: the transcoder fetches them itself.
    enum class Reach
    {
        transcodersWay,
        libcurlsWay,
        handedBack,
    };
    Reach reach() const { return reach_; }
    ProxyRule proxyRule() const { return reach_ == Reach::libcurlsWay ? ProxyRule::libcurls : ProxyRule::transcoders; }
    // A request made `tried` could not reach it, for a cause that lasts (`why`): the next way from
    // now on, libcurl's only when `libcurlDiffers`. A request made an earlier way changes nothing.
    Reach unreachable(Reach tried, const char* why, bool libcurlDiffers);
    // Why its segments are handed back, once they are.
    const char* handedBackWhy() const { return handedBackWhy_; }

    // What its transfers brought, and that one had all it was to fetch: its count's measure.
    void received(std::uint64_t bytes);
    void finished();
    // Looked at now, `atWork` of its transfers taking bytes and `most` the fetcher's limit: a change
    // of its count, when a window has ended that decided one.
    std::optional<TransferChange> look(Clock::time_point now, size_t atWork, size_t most);

private:
    std::string name_;
    size_t running_ = 0;
    size_t limit_ = 0; // after a refusal; 0: none
    Clock::time_point refusedAt_ {};
    std::optional<AdaptiveTransfers> adaptive_;
    bool takesParts_ = true;
    Reach reach_ = Reach::transcodersWay;
    const char* handedBackWhy_ = "";
};

} // namespace mirevan::hls
