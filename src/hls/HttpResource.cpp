#include "hls/HttpResource.h"

namespace mirevan::hls {

namespace {

// Playlists, keys and init sections are small; a larger answer is not one of them.
constexpr size_t largestBody = 64 * 1024 * 1024;

size_t collect(char* data, size_t size, size_t count, void* body)
{
    auto& text = *static_cast<std::string*>(body);
    if (text.size() + size * count > largestBody)
        return 0;
    text.append(data, size * count);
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

HttpResource fetchResource(const std::string& url, const std::string& userAgent, const std::string& range)
{
    HttpResource resource;
    web::CurlEasy easy;
    CURL* curl = easy.get();
    if (curl == nullptr)
        return resource;
    prepareTranscoderGet(curl, url, userAgent, defaultStallLimit);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resource.body);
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

} // namespace mirevan::hls
