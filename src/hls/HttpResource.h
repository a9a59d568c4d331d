#pragma once

#include "hls/ProxyChoice.h"
#include "web/CurlHandles.h"
#include "web/TransferLimits.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirevan::hls {

// How long a transfer may receive nothing before it counts as broken: as long as the transcoder
// itself would wait before its silence ends it, so that nothing it would get is given up on
// sooner (a cold CDN cache, a slow key service).
inline constexpr std::chrono::seconds defaultStallLimit {60};

// Playlists, keys and init sections: a minute in all, and no playlist is larger than 16 MiB
// (a million segments fit), no key or init section larger than 64 MiB.
inline constexpr std::chrono::seconds resourceTimeLimit {60};
inline constexpr std::uint64_t largestPlaylist = 16 << 20;
inline constexpr std::uint64_t largestResource = 64 << 20;

class LessonCookies;

// Makes `easy` a GET of `url` as the transcoder would send it and read the answer as it would:
// its User-Agent, no Accept-Encoding but gzip or deflate decoded whenever a server sends them,
// redirects followed (ten at the most), the lesson's cookies when given, the environment's proxy
// as `proxy` chooses it and the certificate authorities it names (SSL_CERT_FILE, SSL_CERT_DIR);
// given up when nothing arrives for `stallLimit`. `headers`, when given, are its header lines
// instead of transcoderHeaders()'s; they must live as long as the request.
void prepareTranscoderGet(CURL* easy, const std::string& url, const std::string& userAgent,
    std::chrono::seconds stallLimit, LessonCookies* cookies, const web::CurlList* headers = nullptr,
    ProxyRule proxy = ProxyRule::transcoders);
// The header lines of such a GET, with "If-Range: <ifRange>" when it is given.
web::CurlList transcoderHeaders(const std::string& ifRange = {});

// A resource fetched whole, redirects followed as the transcoder follows them.
struct HttpResource
{
    long status = 0; // 0: no answer
    CURLcode error = CURLE_OK; // why there was none
    std::string body {};
    std::string finalUrl {}; // after redirects: what relative addresses in the body resolve against
    std::string contentType {};
    std::string contentRange {};
    std::chrono::seconds retryAfter {}; // a 429's or 503's Retry-After in seconds, when it gave one
};

class TransferRate;

// GET `url` with the transcoder's User-Agent, and `range` ("100-199") when given, within `limits`;
// its bytes counted in `rate` and held to it, when given. Where the transcoder's proxy rules
// cannot reach it and libcurl's may choose otherwise, asked once more by those.
HttpResource fetchResource(const std::string& url, const std::string& userAgent, const web::TransferLimits& limits,
    const std::string& range = {}, LessonCookies* cookies = nullptr, TransferRate* rate = nullptr);

// Whether a transfer that ended with `error` failed on the server's certificate: the transcoder,
// which does not check certificates, would have had it.
bool isCertificateFailure(CURLcode error);

// Whether a transfer that ended with `error` could not reach its server in the way it took, for
// a cause that lasts (a certificate, a proxy, a name, a refused connection): another way may.
bool isUnreachable(CURLcode error);

// The value of the answer's header `name`; empty when it has none.
std::string responseHeader(CURL* easy, const char* name);

// "Too many" (429) answers a request may draw, and the longest it waits after them in all.
inline constexpr int mostTooManyWaits = 30;
inline constexpr std::chrono::seconds longestTooManyWaiting {300};
// The wait before asking again after the `waits`-th "too many" answer (counted from 1): the
// server's Retry-After (`told`, 0 for none), 120 s at the most, else 1, 2, 4 … 30 s.
std::chrono::seconds tooManyWait(int waits, std::chrono::seconds told);

// The wait a Retry-After header (RFC 9110) asks for, in seconds or until its date (none for a
// date past); nullopt for no header or one that cannot be read.
std::optional<std::chrono::seconds> retryAfterOf(CURL* easy);

// The byte range a 206 answer's Content-Range ("bytes 100-199/1000") gives: its first and last
// byte and the whole length (0 when unknown, "*"); nullopt when it is not one. A last byte past
// the whole, as some servers answer a range asked for past the end, is the whole's last.
struct ContentRange
{
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

} // namespace mirevan::hls
