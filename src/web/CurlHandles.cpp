/*
 * Prepares libcurl for the process and gives an easy handle its fixed options when it is made and
 * again after a reset, with a mutex guarding the test authority's path against a change while it
 * is read.
 */
#include "web/CurlHandles.h"

#include <mutex>

namespace mirevan::web {

namespace {

std::mutex caMutex;
std::string testCaFile;

} // namespace

bool CurlList::append(const std::string& text)
{
    curl_slist* longer = curl_slist_append(list_.get(), text.c_str());
    if (longer == nullptr)
        return false;
    // The head changes only when the list was empty.
    (void)list_.release();
    // The new head already holds the old nodes, so the old pointer is released first: reset()
    // alone would free nodes still in use.
    list_.reset(longer);
    return true;
}

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setTestCertificateAuthority(const std::string& caFile)
{
    std::lock_guard lock(caMutex);
    testCaFile = caFile;
}

void applyFixedOptions(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    std::lock_guard lock(caMutex);
    if (!testCaFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, testCaFile.c_str());
}

CurlEasy::CurlEasy()
{
    initialiseCurl();
    handle_.reset(curl_easy_init());
    if (handle_ != nullptr)
        applyFixedOptions(handle_.get());
}

void CurlEasy::reset()
{
    curl_easy_reset(handle_.get());
    applyFixedOptions(handle_.get());
}

WebResult curlResult(CURLcode code, const char* detail)
{
    if (code == CURLE_OK)
        return {};
    // libcurl may leave its error buffer empty, and then the code's standard text is used.
    return {code, 0, detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code)};
}

} // namespace mirevan::web
