#pragma once

#include "web/CurlHandles.h"

#include <chrono>
#include <string>

namespace mirevan::hls {

// How long a transfer may receive nothing before it counts as broken.
inline constexpr std::chrono::seconds defaultStallLimit {20};

// Makes `easy` a GET of `url` as the transcoder would send it: its User-Agent, redirects followed
// (ten at the most), and given up when nothing arrives for `stallLimit`.
void prepareTranscoderGet(
    CURL* easy, const std::string& url, const std::string& userAgent, std::chrono::seconds stallLimit);

// A resource fetched whole, redirects followed as the transcoder follows them.
struct HttpResource
{
    long status = 0; // 0: no answer
    std::string body;
    std::string finalUrl; // after redirects: what relative addresses in the body resolve against
    std::string contentType;
    std::string contentRange;
};

// GET `url` with the transcoder's User-Agent, and `range` ("100-199") when given.
HttpResource fetchResource(const std::string& url, const std::string& userAgent, const std::string& range = {});

} // namespace mirevan::hls
