#pragma once

#include "web/CurlHandles.h"
#include "web/TransferLimits.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirevan::hls {

// How long a transfer may receive nothing before it counts as broken.
inline constexpr std::chrono::seconds defaultStallLimit {20};

// Playlists, keys and init sections: a minute in all, and no playlist is larger than 16 MiB
// (a million segments fit), no key or init section larger than 64 MiB.
inline constexpr std::chrono::seconds resourceTimeLimit {60};
inline constexpr std::uint64_t largestPlaylist = 16 << 20;
inline constexpr std::uint64_t largestResource = 64 << 20;

// Makes `easy` a GET of `url` as the transcoder would send it: its User-Agent, redirects followed
// (ten at the most), and given up when nothing arrives for `stallLimit`.
void prepareTranscoderGet(
    CURL* easy, const std::string& url, const std::string& userAgent, std::chrono::seconds stallLimit);

// A resource fetched whole, redirects followed as the transcoder follows them.
struct HttpResource
{
    long status = 0; // 0: no answer
    std::string body {};
    std::string finalUrl {}; // after redirects: what relative addresses in the body resolve against
    std::string contentType {};
    std::string contentRange {};
};

// GET `url` with the transcoder's User-Agent, and `range` ("100-199") when given, within `limits`.
HttpResource fetchResource(const std::string& url, const std::string& userAgent, const web::TransferLimits& limits,
    const std::string& range = {});

// The byte range a 206 answer's Content-Range ("bytes 100-199/1000") gives: its first and last
// byte and the whole length (0 when unknown, "*"); nullopt when it is not one.
struct ContentRange
{
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

} // namespace mirevan::hls
