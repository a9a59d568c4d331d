/*
 * Performs one HTTP request through libcurl: webFetch turns a WebFetchRequest into handle options,
 * runs the transfer and writes the outcome back into the same request. The header block goes
 * through a fixed order of steps: defaults are added, names are normalized, then headerLines
 * splits it into pairs for wireHeaders. Cookies travel apart from that block and are merged after
 * the transfer. While curl_easy_perform runs, onBody and onHeader fill a local Response, which
 * like the header list, the body and the error buffer must live until the transfer ends.
 */
#include "web/WebFetch.h"

#include "support/TextRules.h"
#include "web/CookieText.h"
#include "web/CurlHandles.h"
#include "web/RequestHeaders.h"
#include "web/ResponseHeaders.h"
#include "web/WireRequest.h"

#include <chrono>
#include <memory>
#include <vector>

namespace mirevan::web {

using support::containsIgnoringCase;
using support::findIgnoringCase;
using support::splitText;
using support::trimBlanks;

namespace {

const char* methodName(HttpMethod method)
{
    switch (method) {
    case HttpMethod::get:
        return "GET";
    case HttpMethod::post:
        return "POST";
    case HttpMethod::head:
        return "HEAD";
    case HttpMethod::put:
        return "PUT";
    case HttpMethod::options:
        return "OPTIONS";
    case HttpMethod::del:
        return "DELETE";
    case HttpMethod::trace:
        return "TRACE";
    case HttpMethod::connect:
        return "CONNECT";
    }
    return "GET";
}

void completeDefaultHeaders(WebFetchRequest& request)
{
    // The first text of a pair is searched for in the block and the second is appended when it is
    // not found, so a header the caller wrote is kept. The Referer defaults to the requested
    // address itself.
    const std::pair<const char*, std::string> defaults[] = {
        {"Accept:", "Accept: */*"},
        {"Referer:", "Referer: " + request.url},
        {"Accept-Language:", "Accept-Language: zh-cn"},
        {"User-Agent:", "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"},
    };
    for (const auto& [test, line] : defaults) {
        if (!containsIgnoringCase(request.extraHeaders, test))
            request.extraHeaders += "\r\n" + line;
    }
    if (request.method == HttpMethod::post && !containsIgnoringCase(request.extraHeaders, "Content-Type:"))
        request.extraHeaders += "\r\nContent-Type: application/x-www-form-urlencoded";
}

// content-type becomes Content-Type, X-requested-with becomes X-Requested-With.
std::string normalizeHeaderNames(std::string_view headers)
{
    std::string result;
    for (const std::string_view line : splitText(headers, "\r\n")) {
        const size_t colon = line.find(':');
        // Lines without a colon are dropped, among them any empty piece before the leading CR LF
        // that completeDefaultHeaders writes into an empty block.
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        bool startOfPart = true;
        for (char& c : name) {
            // Letters are only raised, never lowered: x-my-ID becomes X-My-ID. Any character other
            // than a hyphen ends the start of a part, so x-1a becomes X-1a.
            if (startOfPart && c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            startOfPart = c == '-';
        }
        if (!result.empty())
            result += "\r\n";
        result += name;
        result += line.substr(colon);
    }
    return result;
}

void removeCookieHeaderNames(std::string& cookies)
{
    // Searches from the start each time, because an erasure can join the text around it into a new
    // match: CooCookie:kie: needs two passes. The 7 is the length of the searched text, so
    // "Cookie: a=1" leaves " a=1".
    for (size_t at; (at = findIgnoringCase(cookies, "Cookie:")) != std::string::npos;)
        cookies.erase(at, 7);
}

// The header lines to send. A block without CR LF is one line, sent as it is; in a longer
// block "Connection: keep-alive" is left out.
std::vector<std::pair<std::string_view, std::string_view>> headerLines(std::string_view block)
{
    // The pairs are views into block, so the string behind it must stay unchanged while they are
    // used.
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    const bool single = block.find("\r\n") == std::string_view::npos;
    for (const std::string_view line : splitText(block, "\r\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trimBlanks(line.substr(0, colon));
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        // The comparison minds case: "connection: keep-alive" matches only once
        // normalizeHeaderNames has capitalized the name.
        if (name.empty() || (!single && name == "Connection" && value == "keep-alive"))
            continue;
        lines.emplace_back(name, value);
    }
    return lines;
}

struct Response
{
    std::optional<std::uint64_t> bodyLimit;
    std::string body {};
    FinalHeaderBlock headers {};
    bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* context)
{
    auto& response = *static_cast<Response*>(context);
    // Tested before appending, so the body never grows past the limit: with a limit of 10 and 8
    // bytes held, 2 more are taken, while 3 more set tooLarge. Returning less than was offered
    // makes libcurl fail with a write error, which webFetch replaces by CURLE_FILESIZE_EXCEEDED.
    if (response.bodyLimit && response.body.size() + size * count > *response.bodyLimit) {
        response.tooLarge = true;
        return 0; // ends the transfer
    }
    response.body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* response)
{
    // The data has no terminating zero, so the view takes its length. Header lines of redirect
    // responses come through here as well as those of the last response.
    static_cast<Response*>(response)->headers.addLine(std::string_view(data, size * count));
    return size * count;
}

} // namespace

HttpMethod httpMethod(int code)
{
    // The range is tested before the cast: 7 gives connect, while 8 and -1 give get.
    return code >= 0 && code <= static_cast<int>(HttpMethod::connect) ? static_cast<HttpMethod>(code) : HttpMethod::get;
}

std::string webFetch(WebFetchRequest& request)
{
    request.status = 0;
    request.responseHeaders.clear();
    request.returnedCookies.clear();
    std::unique_ptr<CurlEasy> own;
    if (request.requestObject == nullptr)
        own = std::make_unique<CurlEasy>();
    CurlEasy& handle = request.requestObject != nullptr ? *request.requestObject : *own;
    if (!handle) {
        request.result = curlResult(CURLE_FAILED_INIT);
        return {};
    }
    // A handle the caller lends may still carry options of an earlier request, so it is reset
    // before this one sets its own.
    if (request.requestObject != nullptr)
        handle.reset();
    CURL* curl = handle.get();

    if (request.timeoutSeconds != -1) {
        const std::chrono::seconds perPhase(request.timeoutSeconds >= 1 ? request.timeoutSeconds : 15);
        applyTimeouts(curl, perPhase, perPhase);
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str()); // empty: none, not the environment's
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.noRedirect ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);

    if (request.completeHeaders)
        completeDefaultHeaders(request);
    if (request.normalizeHeaderCase)
        request.extraHeaders = normalizeHeaderNames(request.extraHeaders);

    // libcurl puts Basic proxy credentials on the request to the proxy itself (also on the CONNECT
    // of an HTTPS tunnel), where a hand-made header would travel on to the server.
    if (!request.proxy.empty() && !request.proxyUser.empty() && request.proxyAuthMode == 1) {
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, request.proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
    }

    RequestHeaders headers;
    if (request.cookies) {
        // The names are removed in the caller's text itself, since the merge at the end works on
        // that same text.
        if (!request.cookies->empty() && containsIgnoringCase(*request.cookies, "Cookie:"))
            removeCookieHeaderNames(*request.cookies);
        const std::string cookies = withoutUnsafeCookies(*request.cookies);
        if (!cookies.empty())
            headers.set("Cookie", cookies, HeaderRule::add);
    }
    for (const auto& [name, value] : headerLines(request.extraHeaders))
        headers.set(name, value, HeaderRule::add);
    const std::optional<CurlList> wire = wireHeaders(headers);
    if (!wire) {
        request.result = curlResult(CURLE_OUT_OF_MEMORY);
        return {};
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, wire->get());

    const std::string& body = request.bodyBytes.empty() ? request.body : request.bodyBytes;
    if (request.method == HttpMethod::head) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == HttpMethod::post || !body.empty()) {
        // Setting POSTFIELDS makes the request a POST even for an empty body. libcurl keeps only
        // the pointer, so body has to refer to the request's own string; the explicit size lets
        // zero bytes through.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    // The body options above would turn a PUT or a GET with a body into a POST; the custom name
    // puts the right verb back.
    if (request.method != HttpMethod::get && request.method != HttpMethod::post && request.method != HttpMethod::head)
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodName(request.method));
    else if (request.method == HttpMethod::get && !body.empty())
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");

    Response response {.bodyLimit = request.limits.bodyBytes};
    char error[CURL_ERROR_SIZE] = {};
    applyLimits(curl, request.limits);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

    const CURLcode performed = curl_easy_perform(curl);
    const CURLcode code = response.tooLarge ? CURLE_FILESIZE_EXCEEDED : performed;
    request.result = limitedResult(code, error, request.limits);
    // libcurl by default reports a 404 as CURLE_OK, so such a response keeps its status, headers
    // and body. On an error the status stays 0.
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        request.status = static_cast<int>(status);
        request.responseHeaders = response.headers.headerLines();
    } else {
        response.body.clear();
    }
    // Nothing of this call may outlive it in a handle the caller keeps.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    // error is a local array, so a handle that outlives the call must not keep its address.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);

    request.returnedCookies = collectSetCookies(request.responseHeaders);
    if (request.mergeCookies && request.cookies)
        mergeCookieTexts(*request.cookies, request.returnedCookies);
    return std::move(response.body);
}

} // namespace mirevan::web
