#pragma once

#include <string>

namespace mirevan::hls {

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
