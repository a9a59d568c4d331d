#pragma once

#include "web/WebResult.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace mirevan::web {

// libcurl's handles and lists, each released once by the one holder that owns it.
template<auto release>
struct CurlRelease
{
    template<typename Handle>
    void operator()(Handle* handle) const
    {
        release(handle);
    }
};

using CurlUrlHandle = std::unique_ptr<CURLU, CurlRelease<curl_url_cleanup>>;
using CurlMultiHandle = std::unique_ptr<CURLM, CurlRelease<curl_multi_cleanup>>;

// A list of texts for libcurl, such as request header lines.
class CurlList
{
public:
    // False when there is no memory for it; the list stays as it was.
    bool append(const std::string& text);
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, CurlRelease<curl_slist_free_all>> list_;
};

// One easy handle. Every handle the program makes speaks only HTTP and HTTPS and verifies server
// certificates; nothing switches that off.
class CurlEasy
{
public:
    CurlEasy();

    CURL* get() const { return handle_.get(); }
    explicit operator bool() const { return handle_ != nullptr; }

    // Clears every option (connections stay cached) and sets the program's fixed ones again.
    void reset();

private:
    std::unique_ptr<CURL, CurlRelease<curl_easy_cleanup>> handle_;
};

// Initialises libcurl once for the process; every handle's maker calls it first.
void initialiseCurl();

// The program's fixed options: HTTP and HTTPS only, and the certificate authorities to trust.
void applyFixedOptions(CURL* handle);

// Tests trust their own certificate authority through this; the program never calls it and
// uses the system's store.
void setTestCertificateAuthority(const std::string& caFile);

// The result of a transfer that ended with `code`; `detail` is libcurl's error buffer, used
// when it says more than the code's own words.
WebResult curlResult(CURLcode code, const char* detail = nullptr);

} // namespace mirevan::web
