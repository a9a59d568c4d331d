/*
 * Owns one libcurl easy handle and gives it the same fixed options on creation and after each
 * reset.
 */
#include "web/CurlEasy.h"

#include <mutex>

namespace {

std::mutex caMutex;
std::string testCaFile;

} // namespace

void initialiseCurl()
{
    // Threads may create their first handles at the same time.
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
    // Keeps libcurl from using signals, which would be unsafe with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    std::lock_guard lock(caMutex);
    if (!testCaFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, testCaFile.c_str());
}

CurlEasy::CurlEasy()
{
    initialiseCurl();
    handle_ = curl_easy_init();
    if (handle_ != nullptr)
        applyFixedOptions(handle_);
}

CurlEasy::~CurlEasy()
{
    if (handle_ != nullptr)
        curl_easy_cleanup(handle_);
}

void CurlEasy::reset()
{
    // Clears the protocol limits too, so the fixed options must follow.
    curl_easy_reset(handle_);
    applyFixedOptions(handle_);
}
