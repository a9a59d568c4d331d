/*
 * Keeps what one server has shown it can take. A caller asks hasRoom(), counts with started() and
 * ended(), and reports refusals, bytes and completions. The room is the smaller of the adaptive
 * count and the limit learnt from refusals; unreachable() moves the way of reaching the server
 * forward only.
 */
#include "hls/HostPolicy.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace mirevan::hls {

HostPolicy::HostPolicy(std::string name, std::optional<AdaptiveTransfers> adaptive)
    : name_(std::move(name))
    , adaptive_(std::move(adaptive))
{ }

size_t HostPolicy::room() const
{
    const size_t room = adaptive_ ? adaptive_->count() : std::numeric_limits<size_t>::max();
    return limit_ > 0 ? std::min(room, limit_) : room;
}

HostPolicy::Reach HostPolicy::unreachable(Reach tried, const char* why, bool libcurlDiffers)
{
    // Requests started before a switch still report the old way and must not push past the new
    // one.
    if (tried == reach_ && reach_ != Reach::handedBack) {
        reach_ = reach_ == Reach::transcodersWay && libcurlDiffers ? Reach::libcurlsWay : Reach::handedBack;
        handedBackWhy_ = why;
    }
    return reach_;
}

bool HostPolicy::hasRoom(Clock::time_point now)
{
    if (limit_ > 0 && now - refusedAt_ > refusalMemory) {
        ++limit_;
        // Restarts the wait, so the limit grows by one per period, not at each call.
        refusedAt_ = now;
    }
    return running_ < room();
}

std::optional<TransferChange> HostPolicy::refused(Clock::time_point now, size_t atOnce, int status)
{
    std::optional<TransferChange> change;
    // A refusal at 8 sets the limit to 7; another counted at 8 leaves it there but still renews
    // the wait.
    if (limit_ == 0 || limit_ >= atOnce) {
        limit_ = atOnce - 1;
        change = TransferChange {
            .host = name_, .from = atOnce, .to = limit_, .reason = TransferChange::Reason::refused, .status = status};
    }
    refusedAt_ = now;
    if (adaptive_)
        adaptive_->refused(now, limit_);
    return change;
}

void HostPolicy::received(std::uint64_t bytes)
{
    if (adaptive_)
        adaptive_->received(bytes);
}

void HostPolicy::finished()
{
    if (adaptive_)
        adaptive_->finished();
}

std::optional<TransferChange> HostPolicy::look(Clock::time_point now, size_t atWork, size_t most)
{
    if (!adaptive_)
        return std::nullopt;
    // A transfer paused for the budget or the rate is no more at work than one not started.
    auto change = adaptive_->look(now, atWork < std::min(room(), most));
    if (change)
        change->host = name_;
    return change;
}

} // namespace mirevan::hls
