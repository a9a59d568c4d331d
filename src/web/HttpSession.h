#pragma once

#include "web/CookieJar.h"
#include "web/CurlEasy.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How a request header is added when the request may already have one of that name.
enum class HeaderRule
{
    addIfNew, // only when absent
    add, // always, beside any present
    replace, // only when present; an empty value removes it
    addOrReplace, // replace when present, otherwise add; an empty value removes it
};

// A reusable HTTP client that works in steps: open a method and URL, set request headers, send a
// body, then read status, headers, cookies or body of the response. The connection is kept while
// host and port stay the same. `send` returns as soon as the status line and headers are in; the
// body is read on demand, once, and then held (responseBytes), or streamed to a file without
// being held (saveResponse). Redirects are never followed and the only cookies sent are those
// the caller sets or, with cookie handling on, those of the object's CookieJar.
//
// Texts are UTF-8. Operations report failure as false, 0 or empty results and leave the object
// usable for the next open. One object belongs to one thread.
class HttpSession
{
public:
    static constexpr const char* defaultAgent = "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2)";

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

    // The body, read once and then held until the next open; valid until then.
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
    bool setTimeouts(int resolveMs = 10000, int connectMs = 15000, int sendMs = 120000, int receiveMs = 300000);
    // An empty proxy means none. Credentials apply to the open request or, without one, the next.
    bool setProxy(std::string_view proxy, std::string_view proxyUser = {}, std::string_view proxyPassword = {});
    // target 0: the server, 1: the proxy; scheme 1 Basic, 2 NTLM, 8 Digest, 16 Negotiate.
    bool setCredentials(std::string_view user, std::string_view password, int target = 0, int scheme = 1);
    // A numeric libcurl option on the session (handleKind 0) or the request (1, 2). Options of
    // other types, and those that would switch certificate checks off, are refused.
    bool setOption(int handleKind, CURLoption option, long value);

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

    // Ends request, connection and (unless it came from the caller) session; URL and cookies stay.
    void close();
    // close, and the cookies go too.
    void reset();

    // The libcurl handles: the multi handle is the session (it holds the connection cache), the
    // easy handle the request.
    CURLM* sessionHandle() const { return session_; }
    // Closes the own session and uses the caller's; `external`: close() leaves it open.
    CURLM* sessionHandle(CURLM* handle, bool external = true);
    CURL* requestHandle() const { return request_ ? request_->get() : nullptr; }

    const CookieJar& cookieJar() const { return jar_; }

private:
    class ReceiveBuffer;
    class Upload;
    enum class Sink
    {
        pause, // nobody reads yet: hold the transfer
        buffer,
        file,
    };

    bool ensureSession();
    void closeSession();
    void closeRequest();
    void resetResponse();
    bool fetchResponseHeaders();
    void readContentLength();
    void applyRequestOptions();
    void addDefaultHeaders(size_t bodyLength);
    bool startTransfer(std::unique_ptr<Upload> upload, size_t lengthForDefaults);
    bool requestWithRetry(
        std::string_view method, std::string_view url, std::string_view body, const RetryOptions& options);
    // Drives the transfer until `ready` holds, it ends, or it waits for a reader.
    template<typename Predicate>
    void drive(Predicate ready);
    bool bodyWaiting() const;
    bool readBodyInto(Sink sink);
    bool openRequired() const { return request_ != nullptr && requestOpen_; }

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onUpload(char* data, size_t size, size_t count, void* self);

    CURLM* session_ = nullptr;
    bool externalSession_ = false;
    std::unique_ptr<CurlEasy> request_;
    bool requestOpen_ = false;
    bool defaultHeadersOff_ = false;
    bool cookieHandling_ = false;
    CookieJar jar_;
    bool responded_ = false;
    std::string url_;
    std::string method_;
    bool isPost_ = false;

    std::string proxy_;
    bool proxyCredentialsPending_ = false;
    std::string proxyUser_;
    std::string proxyPassword_;
    std::optional<std::pair<long, long>> timeouts_; // connect ms, stall seconds

    std::vector<std::pair<std::string, std::string>> requestHeaders_;
    curl_slist* wireHeaders_ = nullptr;
    std::unique_ptr<Upload> upload_;

    // The response in progress.
    bool inTransfer_ = false; // the request handle is in the session
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    bool paused_ = false;
    bool headersComplete_ = false;
    int lastStatus_ = 0;
    std::string receivedHeaders_; // the final response's header block as it arrives
    std::string headerCache_;
    long long contentLength_ = 0;
    Sink sink_ = Sink::pause;
    std::unique_ptr<ReceiveBuffer> buffer_;
    size_t bytesReceived_ = 0;
    int file_ = -1;
    bool fileFailed_ = false;
};

// The pieces in which a body of `length` bytes goes out: the remainder of a division by 2048
// first (when not 0), then pieces of exactly 2048 bytes.
std::vector<size_t> uploadPieces(size_t length);
