/*
 * Fetches one resource into memory with libcurl, and holds the request setup, header reading and
 * error sorting that the segment fetcher shares. fetchResource() makes a try with fetchOnce() by
 * the transcoder's proxy rule and, when that way does not reach the server, perhaps a second by
 * libcurl's. Each try has its own handle, collects the body through collect() and reads the
 * answer's headers only once the transfer has succeeded.
 */
#include "hls/HttpResource.h"

#include "hls/LessonCookies.h"
#include "hls/TransferRate.h"
#include "support/Environment.h"
#include "support/TextRules.h"

#include <algorithm>
#include <ctime>

namespace mirevan::hls {

namespace {

// What collect() works with during one transfer. It refers to the body of the resource being
// filled, so both must stay in place until curl_easy_perform() returns.
struct Collected
{
    std::string& body;
    std::uint64_t limit;
    TransferRate* rate;
    std::stop_token stop;
};

// libcurl's write callback. Returning 0 for a piece that holds bytes makes the transfer fail with
// CURLE_WRITE_ERROR, which is how both the limit and a stop end it.
size_t collect(char* data, size_t size, size_t count, void* context)
{
    auto& collected = *static_cast<Collected*>(context);
    // Checked before appending, so the body never exceeds the limit, though it may reach it
    // exactly. The bytes are already decoded here: a small gzip answer that unpacks to a huge one
    // is stopped too.
    if (collected.body.size() + size * count > collected.limit)
        return 0; // ends the transfer
    if (collected.rate != nullptr) {
        if (!collected.rate->awaitTurn(collected.stop))
            return 0;
        collected.rate->count(size * count);
    }
    collected.body.append(data, size * count);
    return size * count;
}

} // namespace

web::CurlList transcoderHeaders(const std::string& ifRange)
{
    // Decoding is on, the header that would ask for it is not sent: the server answers as it
    // answers the transcoder.
    web::CurlList headers;
    // A name with nothing after its colon makes libcurl leave out the header it would otherwise
    // add itself.
    headers.append("Accept-Encoding:");
    if (!ifRange.empty())
        headers.append("If-Range: " + ifRange);
    return headers;
}

void prepareTranscoderGet(CURL* easy, const std::string& url, const std::string& userAgent,
    std::chrono::seconds stallLimit, LessonCookies* cookies, const web::CurlList* headers, ProxyRule proxy)
{
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts, which would not work with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(stallLimit.count()));
    // Less than one byte a second throughout the stall limit, that is nothing at all, ends the
    // transfer.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallLimit.count()));
    // libcurl does not copy a header list, so the default one is static: it outlives every request
    // that points to it.
    static const web::CurlList plain = transcoderHeaders();
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, (headers != nullptr ? headers : &plain)->get());
    if (cookies != nullptr)
        cookies->use(easy);
    chooseProxy(easy, proxy);
    if (const char* file = support::environmentValue("SSL_CERT_FILE"))
        curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (const char* directory = support::environmentValue("SSL_CERT_DIR"))
        curl_easy_setopt(easy, CURLOPT_CAPATH, directory);
}

std::string responseHeader(CURL* easy, const char* name)
{
    curl_header* header = nullptr;
    // Request -1 is the last one made, so after redirects this reads the final answer's header.
    // The value belongs to the handle and is copied on return.
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
        return {};
    return header->value;
}

std::optional<std::chrono::seconds> retryAfterOf(CURL* easy)
{
    const std::string header = responseHeader(easy, "Retry-After");
    std::string_view value = header;
    // takeDecimal() moves the view past the digits, so an empty rest means the header was a number
    // alone: "120" gives 120 s, while a date goes on to curl_getdate().
    if (const auto seconds = support::takeDecimal(value); seconds && value.empty())
        return std::chrono::seconds(*seconds);
    const time_t date = header.empty() ? -1 : curl_getdate(header.c_str(), nullptr);
    if (date < 0)
        return std::nullopt;
    return std::max(std::chrono::seconds(0), std::chrono::seconds(date - std::time(nullptr)));
}

std::chrono::seconds tooManyWait(int waits, std::chrono::seconds told)
{
    if (told > std::chrono::seconds(0))
        return std::min(told, std::chrono::seconds(120));
    // Waits 1 to 5 give 1, 2, 4, 8 and 16 s; from the 6th on the shift stays at 5, and its 32 s
    // are cut to 30. The clamp also keeps the shift from being negative or overflowing.
    return std::min(std::chrono::seconds(1 << std::clamp(waits - 1, 0, 5)), std::chrono::seconds(30));
}

bool isCertificateFailure(CURLcode error)
{
    return error == CURLE_PEER_FAILED_VERIFICATION || error == CURLE_SSL_CACERT_BADFILE
        || error == CURLE_SSL_ISSUER_ERROR || error == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

bool isUnreachable(CURLcode error)
{
    // Timeouts are not among these, even one while connecting: after them fetchResource() does not
    // try another way.
    return isCertificateFailure(error) || error == CURLE_COULDNT_RESOLVE_PROXY || error == CURLE_COULDNT_RESOLVE_HOST
        || error == CURLE_COULDNT_CONNECT || error == CURLE_PROXY || error == CURLE_SSL_CONNECT_ERROR;
}

namespace {

HttpResource fetchOnce(const std::string& url, const std::string& userAgent, const web::TransferLimits& limits,
    const std::string& range, LessonCookies* cookies, TransferRate* rate, ProxyRule proxy)
{
    HttpResource resource;
    web::CurlEasy easy;
    CURL* curl = easy.get();
    if (curl == nullptr)
        return resource;
    Collected collected {resource.body, limits.bodyBytes.value_or(largestResource), rate, limits.stop};
    prepareTranscoderGet(curl, url, userAgent, defaultStallLimit, cookies, nullptr, proxy);
    web::applyLimits(curl, limits);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
    if (!range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    resource.error = curl_easy_perform(curl);
    if (resource.error != CURLE_OK) {
        // A body cut short by the limit, a stop or a broken connection is dropped, so that no
        // caller takes a part for the whole.
        resource.body.clear();
        return resource;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resource.status);
    char* finalUrl = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &finalUrl);
    // The address belongs to the handle, so it is copied before the handle goes.
    resource.finalUrl = finalUrl != nullptr ? finalUrl : url;
    resource.contentType = responseHeader(curl, "Content-Type");
    resource.contentRange = responseHeader(curl, "Content-Range");
    resource.retryAfter = retryAfterOf(curl).value_or(std::chrono::seconds(0));
    return resource;
}

} // namespace

HttpResource fetchResource(const std::string& url, const std::string& userAgent, const web::TransferLimits& limits,
    const std::string& range, LessonCookies* cookies, TransferRate* rate)
{
    HttpResource resource = fetchOnce(url, userAgent, limits, range, cookies, rate, ProxyRule::transcoders);
    // isUnreachable() counts certificate failures too, so they are taken out again here. A second
    // try replaces the first result whole, its error included.
    if (isUnreachable(resource.error) && !isCertificateFailure(resource.error) && libcurlMayChooseOtherwise()
        && !limits.stop.stop_requested())
        resource = fetchOnce(url, userAgent, limits, range, cookies, rate, ProxyRule::libcurls);
    return resource;
}

std::optional<ContentRange> parseContentRange(std::string_view value)
{
    if (!value.starts_with("bytes "))
        return std::nullopt;
    value.remove_prefix(6);
    ContentRange range;
    const auto first = support::takeDecimal(value);
    if (!first || !value.starts_with('-'))
        return std::nullopt;
    value.remove_prefix(1);
    const auto last = support::takeDecimal(value);
    if (!last || *last < *first || !value.starts_with('/'))
        return std::nullopt;
    value.remove_prefix(1);
    range.first = *first;
    range.last = *last;
    if (value == "*")
        return range;
    const auto total = support::takeDecimal(value);
    // A range starting at or past the end is refused. This also rules out a total of 0, which
    // keeps 0 free to mean unknown and the subtraction below from wrapping: "bytes 900-1099/1000"
    // gives 999 as its last byte.
    if (!total || !value.empty() || *total <= *first)
        return std::nullopt;
    range.total = *total;
    range.last = std::min(*last, *total - 1);
    return range;
}

} // namespace mirevan::hls
