#pragma once

#include <curl/curl.h>

#include <string>

// One libcurl easy handle, owned. Every handle the program makes speaks only HTTP and HTTPS and
// verifies server certificates; nothing switches that off.
class CurlEasy
{
public:
    CurlEasy();
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    ~CurlEasy();

    CURL* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // Clears every option (connections stay cached) and sets the program's fixed ones again.
    void reset();

private:
    CURL* handle_;
};

// Initialises libcurl once for the process; every handle's maker calls it first.
void initialiseCurl();

// The program's fixed options: HTTP and HTTPS only, and the certificate authorities to trust.
void applyFixedOptions(CURL* handle);

// Tests trust their own certificate authority through this; the program never calls it and
// uses the system's store.
void setTestCertificateAuthority(const std::string& caFile);
