#pragma once

#include <optional>
#include <string>

class CurlEasy;

// One complete HTTP request. Inputs keep their defaults when not set; `cookies` and
// `extraHeaders` are in/out, the fields after them are outputs.
struct WebFetchRequest
{
    std::string url;
    int method = 0; // 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT; others GET
    std::string body; // sent when bodyBytes is empty
    // Cookie text to send; on return the merged cookie text. Not given: no cookie handling.
    std::optional<std::string> cookies;
    // Header lines separated by CR LF; on return the completed block that was sent.
    std::string extraHeaders;
    bool noRedirect = false;
    std::string bodyBytes;
    std::string proxy; // "host:port" or a proxy URL; empty: no proxy
    // -1: the library's own time-outs; 1 or more: seconds per phase; otherwise 15 s per phase.
    int timeoutSeconds = 0;
    std::string proxyUser;
    std::string proxyPassword;
    int proxyAuthMode = 1; // 1: send the proxy credentials with Basic authentication
    CurlEasy* requestObject = nullptr; // a handle to use instead of a new one
    bool mergeCookies = true;
    bool completeHeaders = true;
    bool normalizeHeaderCase = true;

    std::string returnedCookies; // the cookies the response set (merged, see mergeCookies)
    std::string responseHeaders; // the response's header lines, CR LF separated
    int status = 0;
};

// Performs the request and returns the response body; empty bytes when there is none or the
// request failed (then status is 0 and the header outputs are empty).
std::string webFetch(WebFetchRequest& request);
