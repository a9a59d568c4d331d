#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace mirevan::hls {

// Whose rules choose the proxy of a request.
enum class ProxyRule
{
    // The transcoder's: `http_proxy` for http and https alike, `no_proxy` read as it reads it;
    // what it alone would reach, the prefetcher reaches the same way, after redirects too.
    transcoders,
    // libcurl's own, from the environment: `https_proxy`, `ALL_PROXY`, `NO_PROXY`, CIDR ranges.
    // Tried where the transcoder's way fails and this one may lead elsewhere.
    libcurls,
};

// `noProxy` (the transcoder's `no_proxy`) as libcurl's CURLOPT_NOPROXY reads it to the same
// effect: entries split on commas and spaces, "*" for all, a leading "*" and then "." dropped,
// so that "*.example.com", ".example.com" and "example.com" all stand for the domain and its
// hosts; entries the transcoder never matches (a port, a CIDR range) left out.
std::string libcurlNoProxy(std::string_view noProxy);

// Whether libcurl's own choice, from this environment, may differ from the transcoder's.
bool libcurlMayChooseOtherwise();

// Sets `easy`'s proxy as `rule` chooses it, from this environment.
void chooseProxy(CURL* easy, ProxyRule rule);

} // namespace mirevan::hls
