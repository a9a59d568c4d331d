#pragma once

#include "web/CookieJar.h"
#include "web/RequestHeaders.h"
#include "web/TransferLimits.h"
#include "web/WebResult.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirevan::web {

class CurlEasy;
class CurlTransfer;
class ReceiveBuffer;
class UploadBody;

// A reusable HTTP client that works in steps: open a method and URL, set request headers, send a
// body, then read status, headers, cookies or body of the response. The connection is kept while
// host and port stay the same. `send` returns as soon as the status line and headers are in; the
// body is read on demand, once, and then held (responseBytes), or streamed to a file without
// being held (saveResponse). Redirects are never followed and the only cookies sent are those
// the caller sets or, with cookie handling on, those of the object's CookieJar.
//
// Texts are UTF-8. Operations report failure as false, 0 or empty results and leave the object
// usable for the next open; lastResult() tells why the last request did not succeed. One object
// belongs to one thread.
class HttpSession
{
public:
    static constexpr const char* defaultAgent = "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2)";

    // Which handle setOption sets.
    enum class HandleKind
    {
        session = 0,
        connection = 1, // libcurl has no handle of its own for it: the request's
        request = 2,
    };
    enum class CredentialTarget
    {
        server = 0,
        proxy = 1,
    };
    enum class AuthScheme
    {
        basic = 1,
        ntlm = 2,
        digest = 8,
        negotiate = 16,
    };

    HttpSession();
    // A new object with the source's URL, method, settings and cookies; no handles or body.
    HttpSession(const HttpSession& other);
    HttpSession& operator=(const HttpSession&) = delete;
    ~HttpSession();

    // Switching cookie handling first lets the current response's cookies reach the jar.
    bool setCookieHandling(bool enable = true);
    // Off: send adds no Referer, Accept or Content-Type of its own.
    void setDefaultHeaders(bool enable = true);

    // Prepares a request. An empty method is GET; a URL without http:// or https:// gets http://.
    bool open(std::string_view method, std::string_view url);

    // Sends the request with a body and waits for the status line and headers. The body is kept
    // until the transfer ends: move it in to avoid a copy.
    bool send(std::string body = {});
    bool sendBytes(std::string bodyBytes) { return send(std::move(bodyBytes)); }
    // The body is `prefix`, the file's content and `suffix` (a multipart frame); the file is
    // streamed, never held. False when the file cannot be read or is 2 GiB or more.
    bool sendFile(const std::string& path, std::string_view prefix = {}, std::string_view suffix = {});

    // The body, read once and then held until the next open; valid until then. Empty, with the
    // reason in lastResult(), when it did not all arrive.
    std::string_view responseBytes();
    std::string responseRawText(); // the body decoded from GBK
    std::string responseUtf8Text(); // the body as UTF-8, invalid sequences replaced
    // The body as text: UTF-8 when the response declares it (Content-Type charset, or a text/html
    // body's own charset) or when it is valid UTF-8, otherwise decoded from GBK.
    std::string responseText();
    // Writes the body to a file: the held body, or the unread body streamed without holding it.
    bool saveResponse(const std::string& path);

    int statusCode();
    std::string statusText();
    std::string responseHeaders(); // the raw block: status line, header lines, empty line
    std::string responseHeader(std::string_view name);
    std::string responseCookies();
    std::string responseCookie(std::string_view name);
    std::string redirectLocation();

    // Milliseconds per phase; libcurl's connect time-out takes resolve + connect, and a stall of
    // the larger of send and receive (less than one byte per second that long) ends a transfer.
    // Without this call: 60 s to connect, and a stall of 30 s.
    bool setTimeouts(int resolveMs = 10000, int connectMs = 15000, int sendMs = 120000, int receiveMs = 300000);
    // Bounds every request from the next send on: its total time, its body's size, a stop. A
    // request beyond them fails with the reason in lastResult().
    void setLimits(TransferLimits limits);
    // An empty proxy means none. Credentials apply to the open request or, without one, the next.
    bool setProxy(std::string_view proxy, std::string_view proxyUser = {}, std::string_view proxyPassword = {});
    bool setCredentials(std::string_view user, std::string_view password,
        CredentialTarget target = CredentialTarget::server, AuthScheme scheme = AuthScheme::basic);
    // A numeric libcurl option (a CURLoption) on the session or the request. Options of other
    // types, and those that would switch certificate checks off, are refused.
    bool setOption(HandleKind kind, int option, long value);

    bool setHeader(std::string_view name, std::string_view value, HeaderRule rule = HeaderRule::addOrReplace);
    bool addHeaders(std::string_view lines, HeaderRule rule = HeaderRule::addOrReplace);
    bool removeHeader(std::string_view name);
    bool setCookie(std::optional<std::string_view> cookieText = std::nullopt);
    bool setUserAgent(std::string_view agent = defaultAgent);
    bool setReferer(std::optional<std::string_view> referer = std::nullopt); // default: the URL
    bool setOrigin(std::optional<std::string_view> origin = std::nullopt); // default: the URL
    bool setAccept(std::string_view accept = "*/*");
    bool setAcceptLanguage(std::string_view language = "zh-cn");
    bool setContentType(std::string_view type = "application/x-www-form-urlencoded");
    bool setAjaxHeader();
    bool setForwardedFor(std::string_view address);

    std::string storedCookies();
    std::string storedCookies(std::string_view cookieText);
    bool absorbCookies(std::string_view headerBlock = {});
    bool addCookies(std::string_view cookieText = {});
    std::string storedCookie(std::string_view name, bool withName = false);
    bool mergeStoredCookies(std::string_view cookieText);
    bool removeStoredCookies(std::string_view names);

    // Whole requests, tried up to `attempts` times while the status is 0, 504 or 407; true when
    // the last status is 200, 301 or 302. The last response stays readable.
    struct RetryOptions
    {
        std::optional<std::string> cookieText;
        std::optional<std::string> lines;
        std::optional<std::string> proxy;
        int attempts = 5;
    };
    bool getWithRetry(std::string_view url, const RetryOptions& options);
    bool getWithRetry(std::string_view url) { return getWithRetry(url, RetryOptions {}); }
    bool postWithRetry(std::string_view url, std::string_view body, const RetryOptions& options);
    bool postBytesWithRetry(std::string_view url, std::string_view bodyBytes, const RetryOptions& options)
    {
        return postWithRetry(url, bodyBytes, options);
    }

    // How the last open, send, sendFile, saveResponse or request with retries ended.
    const WebResult& lastResult() const { return lastResult_; }

    // Ends request, connection and (unless it came from the caller) session; URL and cookies stay.
    void close();
    // close, and the cookies go too.
    void reset();

    // libcurl's handles: the multi handle (CURLM*) is the session and holds the connection
    // cache, the easy handle (CURL*) is the request.
    void* sessionHandle() const { return session_; }
    // Closes the own session and uses the caller's; `external`: close() leaves it open.
    void* sessionHandle(void* handle, bool external = true);
    void* requestHandle() const;

    const CookieJar& cookieJar() const { return jar_; }

private:
    // Where the request in hand stands.
    enum class Phase
    {
        idle, // no request open
        open, // request headers may be set; send comes next
        responded, // status and headers are in; the body waits for a reader
    };

    bool ensureSession();
    void closeSession();
    void closeRequest();
    void resetResponse();
    bool fetchResponseHeaders();
    void applyRequestOptions();
    void addDefaultHeaders(size_t bodyLength);
    bool startTransfer(std::unique_ptr<UploadBody> body, size_t lengthForDefaults);
    bool requestWithRetry(
        std::string_view method, std::string_view url, std::string_view body, const RetryOptions& options);
    bool fail(WebResult result);

    void* session_ = nullptr; // CURLM*
    bool externalSession_ = false;
    std::unique_ptr<CurlEasy> request_;
    Phase phase_ = Phase::idle;
    bool defaultHeaders_ = true;
    bool cookieHandling_ = false;
    CookieJar jar_;
    std::string url_;
    std::string method_;

    std::string proxy_;
    std::optional<std::pair<std::string, std::string>> pendingProxyCredentials_; // user, password
    std::optional<std::pair<std::chrono::milliseconds, std::chrono::seconds>> timeouts_; // connect, stall
    TransferLimits limits_;

    RequestHeaders requestHeaders_;
    std::unique_ptr<CurlTransfer> transfer_;
    WebResult lastResult_;

    // The response in hand, once read.
    std::string headerCache_;
    std::unique_ptr<ReceiveBuffer> body_;
};

} // namespace mirevan::web
