/*
 * Runs HTTP requests one at a time over a libcurl multi handle, with its own cookie jar and
 * request headers. open() checks the URL and readies the reused easy handle, the setters add
 * headers and options, and send() or sendFile() goes through startTransfer(), which returns once
 * the response headers are in. The body then waits until responseBytes() reads it into memory or
 * saveResponse() streams it to a file. phase_ keeps this order, from idle to open to responded,
 * and fail() leaves the reason of a failure in lastResult_.
 */
#include "web/HttpSession.h"

#include "support/FileDescriptor.h"
#include "support/TextEncoding.h"
#include "support/TextRules.h"
#include "web/CookieText.h"
#include "web/CurlHandles.h"
#include "web/CurlTransfer.h"
#include "web/ReceiveBuffer.h"
#include "web/ResponseHeaders.h"
#include "web/UploadBody.h"
#include "web/WireRequest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace mirevan::web {

using support::containsIgnoringCase;

namespace {

WebResult misuse(const char* what)
{
    return {CURLE_BAD_FUNCTION_ARGUMENT, 0, what};
}

WebResult fileFailure(CURLcode code, const char* what, const std::string& path)
{
    return {code, 0, std::string(what) + " " + path + ": " + std::strerror(errno)};
}

} // namespace

HttpSession::HttpSession() = default;

// A copy takes over settings, cookies and the last URL, but no libcurl handle, request header or
// response, so the two sessions never release the same handle.
HttpSession::HttpSession(const HttpSession& other)
    : defaultHeaders_(other.defaultHeaders_)
    , cookieHandling_(other.cookieHandling_)
    , jar_(other.jar_)
    , url_(other.url_)
    , method_(other.method_)
    , proxy_(other.proxy_)
    , pendingProxyCredentials_(other.pendingProxyCredentials_)
    , timeouts_(other.timeouts_)
    , limits_(other.limits_)
{ }

HttpSession::~HttpSession()
{
    close();
}

bool HttpSession::fail(WebResult result)
{
    lastResult_ = std::move(result);
    return false;
}

bool HttpSession::ensureSession()
{
    if (session_ != nullptr)
        return true;
    initialiseCurl();
    session_ = curl_multi_init();
    if (session_ == nullptr)
        return false;
    // One idle connection is kept: the next request to the same host and port reuses it, a
    // request elsewhere replaces it.
    curl_multi_setopt(session_, CURLMOPT_MAXCONNECTS, 1L);
    externalSession_ = false;
    pendingProxyCredentials_.reset();
    return true;
}

// A session handed in as external is only forgotten here; its owner has to clean it up.
void HttpSession::closeSession()
{
    if (session_ != nullptr && !externalSession_)
        curl_multi_cleanup(session_);
    session_ = nullptr;
    externalSession_ = false;
}

void HttpSession::closeRequest()
{
    transfer_.reset();
    requestHeaders_.clear();
    phase_ = Phase::idle;
}

// The order matters: first the transfer, which points at both handles, then the easy handle, then
// the multi handle that held it.
void HttpSession::close()
{
    body_.reset();
    closeRequest();
    request_.reset();
    closeSession();
}

void HttpSession::reset()
{
    close();
    jar_.cookieText("");
}

// Null only asks for the present handle. A new one ends the current request first, because its
// transfer still points at the session about to go.
void* HttpSession::sessionHandle(void* handle, bool external)
{
    if (handle != nullptr) {
        closeRequest();
        closeSession();
        session_ = handle;
        externalSession_ = external;
    }
    return session_;
}

void* HttpSession::requestHandle() const
{
    return request_ ? request_->get() : nullptr;
}

bool HttpSession::setCookieHandling(bool enable)
{
    // Headers already in are cached under the old setting. Cookies are absorbed only when the
    // cache is filled, so switching on does not take in those of the present response, and
    // switching off does not lose them.
    fetchResponseHeaders();
    cookieHandling_ = enable;
    return cookieHandling_;
}

void HttpSession::setDefaultHeaders(bool enable)
{
    defaultHeaders_ = enable;
}

bool HttpSession::open(std::string_view method, std::string_view url)
{
    if (!ensureSession())
        return fail(curlResult(CURLE_OUT_OF_MEMORY));
    if (url.empty())
        return fail({CURLE_URL_MALFORMAT, 0, "no URL given"});
    std::string normalized(url);
    const std::string upper = support::toUpperAscii(url.substr(0, 8));
    if (!(url.size() > 7 && (upper == "HTTPS://" || upper.starts_with("HTTP://"))))
        normalized.insert(0, "http://");

    // Only a URL that parses is opened. libcurl keeps the connection in the session's cache and
    // reuses it while host and port stay the same.
    const CurlUrlHandle parsed(curl_url());
    if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, normalized.c_str(), 0) != CURLUE_OK)
        return fail({CURLE_URL_MALFORMAT, 0, "not a URL: " + normalized});

    url_ = normalized;
    // resetResponse() may still take cookies from the old transfer, so it has to run before
    // closeRequest() destroys it.
    resetResponse();
    closeRequest();
    method_ = method.empty() ? "GET" : support::toUpperAscii(method);

    if (!request_)
        request_ = std::make_unique<CurlEasy>();
    if (!*request_)
        return fail(curlResult(CURLE_FAILED_INIT));
    // Clears what the last request left on the reused handle, credentials and setOption() values
    // included, so those have to be set again after each open().
    request_->reset();
    CURL* curl = request_->get();
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, defaultAgent);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 100L * 1024);
    phase_ = Phase::open;
    lastResult_ = {};
    return true;
}

// Runs at send time, so a proxy, time-outs or limits set after open() still count. A redirect
// option set through setOption() is overwritten here.
void HttpSession::applyRequestOptions()
{
    CURL* curl = request_->get();
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str()); // empty: no proxy at all
    if (pendingProxyCredentials_) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, pendingProxyCredentials_->first.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, pendingProxyCredentials_->second.c_str());
        pendingProxyCredentials_.reset();
    }
    // Without time-outs of its own, a request waits as the platform's HTTP component would by
    // default: 60 s to connect, and a stall of 30 s ends a transfer.
    const auto [connect, stall]
        = timeouts_.value_or(std::pair {std::chrono::milliseconds(60000), std::chrono::seconds(30)});
    applyTimeouts(curl, connect, stall);
    applyLimits(curl, limits_);
    // Neither redirects nor a cookie engine: the caller decides both.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
}

// Has to run after the caller's setters and before wireHeaders(). A POST gets the form type even
// with an empty body, a GET only when it has one. Jar cookies are added even when the default
// headers are off.
void HttpSession::addDefaultHeaders(size_t bodyLength)
{
    if (defaultHeaders_) {
        requestHeaders_.set("Referer", url_, HeaderRule::addIfNew);
        requestHeaders_.set("Accept", "*/*", HeaderRule::addIfNew);
        if (method_ == "POST" || bodyLength > 0)
            requestHeaders_.set("Content-Type", "application/x-www-form-urlencoded", HeaderRule::addIfNew);
    }
    if (cookieHandling_ && !jar_.isEmpty())
        requestHeaders_.set("Cookie", withoutUnsafeCookies(jar_.cookieText()), HeaderRule::add);
}

// Turns the open request into a transfer and waits for its response headers. lengthForDefaults
// serves only the choice of a Content-Type; the length announced comes from the body itself. On
// failure the request is closed, so another try needs a new open() and its headers set again.
bool HttpSession::startTransfer(std::unique_ptr<UploadBody> body, size_t lengthForDefaults)
{
    CURL* curl = request_->get();
    const size_t length = body->total();
    applyRequestOptions();
    addDefaultHeaders(lengthForDefaults);
    std::optional<CurlList> headers = wireHeaders(requestHeaders_);
    if (!headers) {
        closeRequest();
        return fail(curlResult(CURLE_OUT_OF_MEMORY));
    }

    const bool isPost = method_ == "POST";
    std::unique_ptr<UploadBody> upload;
    // A HEAD request sends no body even if one was passed in; it is dropped when this method
    // returns.
    if (method_ == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (isPost || length > 0) {
        // The body is announced by its length and read in pieces.
        upload = std::move(body);
        // CURLOPT_POST without post fields makes libcurl take the body from the read callback; for
        // another method only the word in the request line is replaced. A PUT with 5 bytes thus
        // goes out like a POST of 5 bytes that says PUT.
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        if (!isPost)
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    transfer_ = std::make_unique<CurlTransfer>(session_, curl, std::move(*headers), std::move(upload), limits_);
    if (!transfer_->start()) {
        WebResult why = transfer_->result();
        closeRequest();
        return fail(std::move(why));
    }
    phase_ = Phase::responded;
    lastResult_ = {};
    return true;
}

bool HttpSession::send(std::string body)
{
    if (phase_ != Phase::open)
        return fail(misuse("no request open to send"));
    const size_t length = body.size();
    return startTransfer(std::make_unique<UploadBody>(std::move(body)), length);
}

bool HttpSession::sendFile(const std::string& path, std::string_view prefix, std::string_view suffix)
{
    if (phase_ != Phase::open)
        return fail(misuse("no request open to send"));
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the file type test below then refuses both.
    support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return fail(fileFailure(CURLE_READ_ERROR, "cannot read", path));
    struct stat info = {};
    constexpr long long limit = 2LL * 1024 * 1024 * 1024;
    // Prefix and suffix count too: a file of 2147483600 bytes passes the first limit, but with 100
    // bytes around it the body comes to 2147483700, above INT_MAX (2147483647), and is refused.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size >= limit
        || static_cast<long long>(prefix.size() + suffix.size()) + info.st_size > INT_MAX)
        return fail({CURLE_READ_ERROR, 0, "not a regular file below 2 GiB: " + path});
    // A body is always assumed: the form Content-Type goes unless one is set.
    return startTransfer(
        std::make_unique<UploadBody>(prefix, file.release(), static_cast<size_t>(info.st_size), suffix), 1);
}

void HttpSession::resetResponse()
{
    if (cookieHandling_)
        fetchResponseHeaders();
    headerCache_.clear();
    body_.reset();
}

// Copies the header block once per response and, with cookie handling on, feeds its cookies to the
// jar at that moment. Getters may call it freely, as a filled cache returns early. False means
// that there is no response or no header text.
bool HttpSession::fetchResponseHeaders()
{
    if (phase_ != Phase::responded)
        return false;
    if (!headerCache_.empty())
        return true;
    if (transfer_->headers().text().empty())
        return false;
    headerCache_ = transfer_->headers().text();
    if (cookieHandling_)
        jar_.absorbSetCookies(headerCache_);
    return true;
}

// Reads the body on the first call and keeps it in body_, so the view stays valid until the next
// open() or close(). It is empty when the body was empty, broke off, or already went to a file; a
// break also puts its reason in lastResult_.
std::string_view HttpSession::responseBytes()
{
    if (phase_ != Phase::responded)
        return {};
    if (!body_) {
        fetchResponseHeaders();
        auto buffer = std::make_unique<ReceiveBuffer>(static_cast<size_t>(contentLengthOf(headerCache_)));
        if (!transfer_->readBody(*buffer))
            return {};
        // A body cut short (less than its Content-Length, a broken chunk) is no body.
        if (!transfer_->result().ok()) {
            lastResult_ = transfer_->result();
            return {};
        }
        if (buffer->size() == 0)
            return {};
        buffer->finish();
        body_ = std::move(buffer);
    }
    return body_->bytes();
}

std::string HttpSession::responseRawText()
{
    return support::gbkToUtf8(support::untilZeroByte(responseBytes()));
}

std::string HttpSession::responseUtf8Text()
{
    return support::utf8WithReplacement(support::untilZeroByte(responseBytes()));
}

std::string HttpSession::responseText()
{
    const std::string_view bytes = support::untilZeroByte(responseBytes());
    // Dropping the dashes lets one search find both utf-8 and utf8. An HTML page may declare its
    // charset in its own text, so for text/html the body is searched too.
    const auto declaresUtf8 = [](std::string_view text) {
        std::string withoutDashes(text);
        std::erase(withoutDashes, '-');
        return containsIgnoringCase(withoutDashes, "charset=utf8");
    };
    const std::string type = responseHeader("Content-Type");
    return support::peerText(
        bytes, declaresUtf8(type) || (containsIgnoringCase(type, "text/html") && declaresUtf8(bytes)));
}

// Saves a body already in memory as often as asked; otherwise streams it from the network, which
// uses it up, so responseBytes() afterwards finds nothing. The file is emptied before the body
// comes, and a broken transfer leaves its part there.
bool HttpSession::saveResponse(const std::string& path)
{
    if (phase_ != Phase::responded || (!body_ && !transfer_->bodyWaiting()))
        return fail(misuse("no response body to save"));
    support::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return fail(fileFailure(CURLE_WRITE_ERROR, "cannot create", path));
    if (body_) {
        if (!support::writeAll(file.get(), body_->bytes()) || !file.close())
            return fail(fileFailure(CURLE_WRITE_ERROR, "cannot write", path));
    } else {
        fetchResponseHeaders();
        const bool streamed = transfer_->streamBody(file.get());
        if (!file.close() && streamed)
            return fail(fileFailure(CURLE_WRITE_ERROR, "cannot write", path));
        if (!streamed)
            return fail(transfer_->result());
    }
    lastResult_ = {};
    return true;
}

int HttpSession::statusCode()
{
    if (phase_ != Phase::responded)
        return 0;
    long status = 0;
    curl_easy_getinfo(request_->get(), CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
}

std::string HttpSession::statusText()
{
    return phase_ == Phase::responded ? statusTextOf(transfer_->headers().text()) : std::string();
}

std::string HttpSession::responseHeaders()
{
    return fetchResponseHeaders() ? headerCache_ : std::string();
}

std::string HttpSession::responseHeader(std::string_view name)
{
    return fetchResponseHeaders() ? headerValue(headerCache_, name) : std::string();
}

std::string HttpSession::redirectLocation()
{
    return fetchResponseHeaders() ? locationIn(headerCache_) : std::string();
}

std::string HttpSession::responseCookies()
{
    return fetchResponseHeaders() ? listSetCookies(headerCache_) : std::string();
}

std::string HttpSession::responseCookie(std::string_view name)
{
    return fetchResponseHeaders() ? findSetCookie(headerCache_, name) : std::string();
}

bool HttpSession::setTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs)
{
    if (!ensureSession())
        return false;
    // Rounds up to whole seconds, at least one: 1000 ms to send and 1500 ms to receive give (1500
    // + 999) / 1000 = 2 seconds. The connect limit covers name lookup as well, so 5000 and 10000
    // ms make 15000.
    const long stallSeconds = (std::max(sendMs, receiveMs) + 999) / 1000;
    timeouts_ = std::make_pair(std::chrono::milliseconds(static_cast<long long>(resolveMs) + connectMs),
        std::chrono::seconds(std::max(1L, stallSeconds)));
    return true;
}

void HttpSession::setLimits(TransferLimits limits)
{
    limits_ = std::move(limits);
}

bool HttpSession::setProxy(std::string_view proxy, std::string_view proxyUser, std::string_view proxyPassword)
{
    // This comes first because making a session clears pending credentials.
    if (!ensureSession())
        return false;
    proxy_ = proxy;
    if (proxy.empty())
        return true;
    // The proxy itself is applied at send. Its credentials go straight to the handle when a
    // request is open, and libcurl copies them, so the temporaries may end; with none open they
    // wait in pendingProxyCredentials_.
    if (phase_ != Phase::idle) {
        curl_easy_setopt(request_->get(), CURLOPT_PROXYUSERNAME, std::string(proxyUser).c_str());
        curl_easy_setopt(request_->get(), CURLOPT_PROXYPASSWORD, std::string(proxyPassword).c_str());
    } else {
        pendingProxyCredentials_.emplace(proxyUser, proxyPassword);
    }
    return true;
}

bool HttpSession::setCredentials(
    std::string_view user, std::string_view password, CredentialTarget target, AuthScheme scheme)
{
    if (phase_ == Phase::idle)
        return false;
    long methods = 0;
    switch (scheme) {
    case AuthScheme::basic:
        methods = CURLAUTH_BASIC;
        break;
    case AuthScheme::ntlm:
        methods = CURLAUTH_NTLM;
        break;
    case AuthScheme::digest:
        methods = CURLAUTH_DIGEST;
        break;
    case AuthScheme::negotiate:
        methods = CURLAUTH_NEGOTIATE;
        break;
    default:
        return false;
    }
    CURL* curl = request_->get();
    const std::string userText(user);
    const std::string passwordText(password);
    if (target == CredentialTarget::proxy) {
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, methods);
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, userText.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, passwordText.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, methods);
        curl_easy_setopt(curl, CURLOPT_USERNAME, userText.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, passwordText.c_str());
    }
    return true;
}

// libcurl numbers options by type: plain numbers lie below 10000, so 13 (CURLOPT_TIMEOUT) passes
// and 10002 (CURLOPT_URL) is refused. The multi handle's options follow the same scheme, so one
// test serves both kinds.
bool HttpSession::setOption(HandleKind kind, int option, long value)
{
    // Only numeric options: a number handed to a pointer option would be followed as an address.
    if (option >= CURLOPTTYPE_OBJECTPOINT)
        return false;
    // Certificates are always checked.
    if (option == CURLOPT_SSL_VERIFYPEER || option == CURLOPT_SSL_VERIFYHOST || option == CURLOPT_PROXY_SSL_VERIFYPEER
        || option == CURLOPT_PROXY_SSL_VERIFYHOST || option == CURLOPT_SSL_VERIFYSTATUS)
        return false;
    if (kind != HandleKind::session)
        return request_ && curl_easy_setopt(request_->get(), static_cast<CURLoption>(option), value) == CURLE_OK;
    return session_ != nullptr && curl_multi_setopt(session_, static_cast<CURLMoption>(option), value) == CURLM_OK;
}

bool HttpSession::setHeader(std::string_view name, std::string_view value, HeaderRule rule)
{
    return phase_ != Phase::idle && requestHeaders_.set(name, value, rule);
}

// Goes through every line even after a failure, then tells whether all went well. With A:1, note
// and B:2 on three lines, A and B are set and the result is false because note has no colon; a
// blank line does no harm.
bool HttpSession::addHeaders(std::string_view lines, HeaderRule rule)
{
    if (phase_ == Phase::idle || lines.empty())
        return false;
    bool all = true;
    for (const std::string_view line : support::splitText(lines, "\r\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            all = all && support::trimBlanks(line).empty();
            continue;
        }
        // setHeader() stands before the && so that it runs even when an earlier line has failed.
        all = setHeader(support::trimBlanks(line.substr(0, colon)), support::trimBlanks(line.substr(colon + 1)), rule)
            && all;
    }
    return all;
}

bool HttpSession::removeHeader(std::string_view name)
{
    return !name.empty() && setHeader(name, "", HeaderRule::replace);
}

// With cookie handling on, the text goes into the jar for later requests, and no request need be
// open. With it off, it becomes the Cookie header of the open request alone, and passing no text
// stands for the jar's cookies.
bool HttpSession::setCookie(std::optional<std::string_view> cookieText)
{
    if (cookieHandling_)
        return jar_.mergeCookieText(cookieText.value_or(std::string_view()));
    if (phase_ == Phase::idle)
        return false;
    return setHeader("Cookie", withoutUnsafeCookies(cookieText ? *cookieText : jar_.cookieText()));
}

bool HttpSession::setUserAgent(std::string_view agent)
{
    return setHeader("User-Agent", agent);
}

bool HttpSession::setReferer(std::optional<std::string_view> referer)
{
    return setHeader("Referer", referer.value_or(url_));
}

bool HttpSession::setOrigin(std::optional<std::string_view> origin)
{
    return setHeader("Origin", origin.value_or(url_));
}

bool HttpSession::setAccept(std::string_view accept)
{
    return setHeader("Accept", accept);
}

bool HttpSession::setAcceptLanguage(std::string_view language)
{
    return setHeader("Accept-Language", language);
}

bool HttpSession::setContentType(std::string_view type)
{
    return setHeader("Content-Type", type);
}

bool HttpSession::setAjaxHeader()
{
    return setHeader("x-requested-with", "XMLHttpRequest");
}

bool HttpSession::setForwardedFor(std::string_view address)
{
    const std::string value(address);
    return addHeaders(
        "X-Forwarded-For:" + value + "\r\nCLIENT_IP:" + value + "\r\nVIA:" + value + "\r\nREMOTE_ADDR:" + value);
}

// A response's cookies reach the jar only when its headers are fetched, so that is done before the
// jar is read.
std::string HttpSession::storedCookies()
{
    if (cookieHandling_)
        fetchResponseHeaders();
    return jar_.cookieText();
}

std::string HttpSession::storedCookies(std::string_view cookieText)
{
    return jar_.cookieText(cookieText);
}

// An empty block stands for the present response. With cookie handling on, fetching its headers
// already absorbs the cookies, and true says only that headers are there; with it off, they are
// absorbed here on request.
bool HttpSession::absorbCookies(std::string_view headerBlock)
{
    if (!headerBlock.empty())
        return jar_.absorbSetCookies(headerBlock);
    if (cookieHandling_)
        return fetchResponseHeaders();
    return jar_.absorbSetCookies(responseHeaders());
}

bool HttpSession::addCookies(std::string_view cookieText)
{
    return cookieText.empty() ? absorbCookies() : jar_.mergeCookieText(cookieText);
}

std::string HttpSession::storedCookie(std::string_view name, bool withName)
{
    if (cookieHandling_)
        fetchResponseHeaders();
    return jar_.getCookie(name, withName);
}

bool HttpSession::mergeStoredCookies(std::string_view cookieText)
{
    return jar_.mergeCookieText(cookieText);
}

bool HttpSession::removeStoredCookies(std::string_view names)
{
    return jar_.removeCookies(names);
}

bool HttpSession::getWithRetry(std::string_view url, const RetryOptions& options)
{
    return requestWithRetry("GET", url, {}, options);
}

bool HttpSession::postWithRetry(std::string_view url, std::string_view body, const RetryOptions& options)
{
    return requestWithRetry("POST", url, body, options);
}

// Repeats the whole open and send, without a pause, until a status other than 504 or 407 comes or
// the attempts run out. With three attempts, a 504 followed by a 200 succeeds on the second; a 404
// ends the loop at once and fails.
bool HttpSession::requestWithRetry(
    std::string_view method, std::string_view url, std::string_view body, const RetryOptions& options)
{
    if (options.attempts <= 0)
        return fail(misuse("no attempt allowed"));
    int status = 0;
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        if (options.proxy)
            setProxy(*options.proxy);
        if (open(method, url)) {
            if (options.lines)
                addHeaders(*options.lines);
            if (options.cookieText)
                setCookie(*options.cookieText);
            send(std::string(body));
        }
        status = statusCode();
        if (status > 0 && status != 504 && status != 407)
            break;
    }
    // Redirects count as success because they are not followed here: the caller reads
    // redirectLocation() and decides. Another status is told with libcurl code 0, which sets an
    // HTTP refusal apart from a failed transfer.
    if (status == 200 || status == 301 || status == 302)
        return true;
    // A failed transfer has told its reason already.
    if (status > 0)
        lastResult_ = {0, status, "HTTP " + std::to_string(status) + " " + statusText()};
    return false;
}

} // namespace mirevan::web
