#include "hls/HttpResource.h"

#include "support/TextRules.h"

namespace mirevan::hls {

namespace {

struct Collected
{
    std::string& body;
    std::uint64_t limit;
};

size_t collect(char* data, size_t size, size_t count, void* context)
{
    auto& collected = *static_cast<Collected*>(context);
    if (collected.body.size() + size * count > collected.limit)
        return 0; // ends the transfer
    collected.body.append(data, size * count);
    return size * count;
}

std::string headerOf(CURL* easy, const char* name)
{
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
        return {};
    return header->value;
}

} // namespace

void prepareTranscoderGet(
    CURL* easy, const std::string& url, const std::string& userAgent, std::chrono::seconds stallLimit)
{
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(stallLimit.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallLimit.count()));
}

HttpResource fetchResource(
    const std::string& url, const std::string& userAgent, const web::TransferLimits& limits, const std::string& range)
{
    HttpResource resource;
    web::CurlEasy easy;
    CURL* curl = easy.get();
    if (curl == nullptr)
        return resource;
    Collected collected {resource.body, limits.bodyBytes.value_or(largestResource)};
    prepareTranscoderGet(curl, url, userAgent, defaultStallLimit);
    web::applyLimits(curl, limits);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
    if (!range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (curl_easy_perform(curl) != CURLE_OK) {
        resource.body.clear();
        return resource;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resource.status);
    char* finalUrl = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &finalUrl);
    resource.finalUrl = finalUrl != nullptr ? finalUrl : url;
    resource.contentType = headerOf(curl, "Content-Type");
    resource.contentRange = headerOf(curl, "Content-Range");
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
    if (!total || !value.empty() || *total <= *last)
        return std::nullopt;
    range.total = *total;
    return range;
}

} // namespace mirevan::hls
