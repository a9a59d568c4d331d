#include "web/WebFetch.h"

#include "support/TextRules.h"
#include "web/CookieText.h"
#include "web/CurlEasy.h"

#include <array>
#include <memory>
#include <vector>

namespace {

constexpr std::array<const char*, 8> methodNames {
    "GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "TRACE", "CONNECT"};

struct HeaderList
{
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(std::string_view name, std::string_view value)
    {
        // "Name:" would remove a header in libcurl; "Name;" sends it empty.
        const std::string line
            = value.empty() ? std::string(name) + ";" : std::string(name) + ": " + std::string(value);
        list = curl_slist_append(list, line.c_str());
    }
    void suppress(std::string_view name) { list = curl_slist_append(list, (std::string(name) + ":").c_str()); }
};

void completeDefaultHeaders(WebFetchRequest& request, int method)
{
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
    if (method == 1 && !containsIgnoringCase(request.extraHeaders, "Content-Type:"))
        request.extraHeaders += "\r\nContent-Type: application/x-www-form-urlencoded";
}

// content-type becomes Content-Type, X-requested-with becomes X-Requested-With.
std::string normalizeHeaderNames(std::string_view headers)
{
    std::string result;
    for (const std::string_view line : splitText(headers, "\r\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        bool startOfPart = true;
        for (char& c : name) {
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
    for (size_t at; (at = findIgnoringCase(cookies, "Cookie:")) != std::string::npos;)
        cookies.erase(at, 7);
}

// The header lines to send. A block without CR LF is one line, sent as it is; in a longer
// block "Connection: keep-alive" is left out.
std::vector<std::pair<std::string_view, std::string_view>> headerLines(std::string_view block)
{
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    const bool single = block.find("\r\n") == std::string_view::npos;
    for (const std::string_view line : splitText(block, "\r\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trimBlanks(line.substr(0, colon));
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        if (name.empty() || (!single && name == "Connection" && value == "keep-alive"))
            continue;
        lines.emplace_back(name, value);
    }
    return lines;
}

struct Response
{
    std::string body;
    std::string headers; // of the final response, status line excluded
};

size_t onBody(char* data, size_t size, size_t count, void* response)
{
    static_cast<Response*>(response)->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* response)
{
    const std::string_view line(data, size * count);
    auto& headers = static_cast<Response*>(response)->headers;
    // Each response of a redirect chain starts with its status line: keep the last one only.
    if (line.starts_with("HTTP/"))
        headers.clear();
    else if (line != "\r\n")
        headers += line;
    return size * count;
}

} // namespace

std::string webFetch(WebFetchRequest& request)
{
    std::unique_ptr<CurlEasy> own;
    if (request.requestObject == nullptr)
        own = std::make_unique<CurlEasy>();
    CurlEasy& handle = request.requestObject != nullptr ? *request.requestObject : *own;
    if (!handle)
        return {};
    if (request.requestObject != nullptr)
        handle.reset();
    CURL* curl = handle.get();

    const int method = request.method >= 0 && request.method <= 7 ? request.method : 0;

    // Per-phase time-outs map onto libcurl's connect time-out (name resolution included) and a
    // stall limit: less than one byte per second for that long ends the transfer.
    if (request.timeoutSeconds != -1) {
        const long seconds = request.timeoutSeconds >= 1 ? request.timeoutSeconds : 15;
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str()); // empty: none, not the environment's
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.noRedirect ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);

    if (request.completeHeaders)
        completeDefaultHeaders(request, method);
    if (request.normalizeHeaderCase)
        request.extraHeaders = normalizeHeaderNames(request.extraHeaders);

    // libcurl puts Basic proxy credentials on the request to the proxy itself (also on the CONNECT
    // of an HTTPS tunnel), where a hand-made header would travel on to the server.
    if (!request.proxy.empty() && !request.proxyUser.empty() && request.proxyAuthMode == 1) {
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, request.proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
    }

    HeaderList headers;
    if (request.cookies) {
        if (!request.cookies->empty() && containsIgnoringCase(*request.cookies, "Cookie:"))
            removeCookieHeaderNames(*request.cookies);
        if (!request.cookies->empty())
            headers.add("Cookie", *request.cookies);
    }
    bool hasAccept = false;
    bool hasContentType = false;
    for (const auto& [name, value] : headerLines(request.extraHeaders)) {
        hasAccept = hasAccept || equalsIgnoringCase(name, "Accept");
        hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
        headers.add(name, value);
    }
    // Only the headers asked for: none of libcurl's own defaults.
    if (!hasAccept)
        headers.suppress("Accept");
    if (!hasContentType)
        headers.suppress("Content-Type");
    headers.suppress("Expect");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    const std::string& body = request.bodyBytes.empty() ? request.body : request.bodyBytes;
    if (method == 2) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == 1 || !body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != 0 && method != 1 && method != 2)
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodNames[static_cast<size_t>(method)]);
    else if (method == 0 && !body.empty())
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");

    Response response;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);

    if (curl_easy_perform(curl) == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        request.status = static_cast<int>(status);
        request.responseHeaders = std::move(response.headers);
    } else {
        request.status = 0;
        request.responseHeaders.clear();
        response.body.clear();
    }
    // Nothing of this call may outlive it in a handle the caller keeps.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    request.returnedCookies = collectSetCookies(request.responseHeaders);
    if (request.mergeCookies && request.cookies)
        mergeCookieTexts(*request.cookies, request.returnedCookies);
    return std::move(response.body);
}
