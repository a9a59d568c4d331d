#pragma once

#include "web/TransferLimits.h"
#include "web/WebResult.h"

#include <optional>
#include <string>

namespace mirevan::web {

class CurlEasy;

enum class HttpMethod
{
    get = 0,
    post = 1,
    head = 2,
    put = 3,
    options = 4,
    del = 5, // DELETE
    trace = 6,
    connect = 7,
};

// The method of a numeric method code (the values of HttpMethod); any other number is GET.
HttpMethod httpMethod(int code);

// One complete HTTP request. Inputs keep their defaults when not set; `cookies` and
// `extraHeaders` are in/out, the fields after them are outputs.
struct WebFetchRequest
{
    std::string url;
    HttpMethod method = HttpMethod::get;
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
    // Total time, body size and stop, beyond the per-phase time-outs.
    TransferLimits limits;

    std::string returnedCookies; // the cookies the response set (merged, see mergeCookies)
    std::string responseHeaders; // the response's header lines, CR LF separated
    int status = 0;
    WebResult result; // why there is no response, when status is 0
};

// Performs the request and returns the response body; empty bytes when there is none or the
// request failed (then status is 0, the header outputs are empty and `result` tells why).
std::string webFetch(WebFetchRequest& request);

} // namespace mirevan::web
