#pragma once

#include "web/CurlHandles.h"
#include "web/WebResult.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace mirevan::web {

// A slow but real line: what a deadline that grows with a transfer's size allows per second.
inline constexpr std::uint64_t slowLineBytesPerSecond = 16 * 1024;

// What bounds a transfer beyond its per-phase time-outs: a server that sends a byte every few
// seconds passes every stall rule, and one that sends without end fills any memory.
struct TransferLimits
{
    std::optional<std::chrono::milliseconds> total {}; // from the request's start to its last byte
    std::optional<std::uint64_t> bodyBytes {}; // a longer body fails the transfer
    std::stop_token stop {}; // ends the transfer at once
};

// Puts the total time-out and the announced-length bound on `handle`, and has the transfer
// check the stop while it runs (libcurl calls back at least once a second). `limits` must
// outlive the transfer; the caller's own progress callback is replaced.
void applyLimits(CURL* handle, const TransferLimits& limits);

// Why a transfer under `limits` that ended with `code` failed: a stop and a body beyond its
// bound in their own words, anything else as curlResult tells it.
WebResult limitedResult(CURLcode code, const char* detail, const TransferLimits& limits);

} // namespace mirevan::web
