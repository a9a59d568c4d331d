#include "web/HttpSession.h"

#include "support/FileDescriptor.h"
#include "support/TextEncoding.h"
#include "support/TextRules.h"
#include "web/CookieText.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t pieceSize = 2048;

// Where the piece that holds byte `offset` of a `size`-byte body ends.
size_t pieceEnd(size_t offset, size_t size)
{
    const size_t first = size % pieceSize;
    if (offset < first)
        return first;
    return std::min(size, first + ((offset - first) / pieceSize + 1) * pieceSize);
}

} // namespace

std::vector<size_t> uploadPieces(size_t length)
{
    std::vector<size_t> pieces;
    for (size_t offset = 0; offset < length;) {
        const size_t end = pieceEnd(offset, length);
        pieces.push_back(end - offset);
        offset = end;
    }
    return pieces;
}

// The receive buffer, grown and shrunk by the sizing rules of the session. On Linux it lives in
// pages of its own: the address space for an announced length is taken at once (untouched pages
// cost no memory), in huge pages where it is large, and mremap moves it without copying when it
// must grow beyond. Elsewhere realloc does the job.
class HttpSession::ReceiveBuffer
{
public:
    ReceiveBuffer() = default;
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
    ~ReceiveBuffer()
    {
#ifdef __linux__
        if (data_ != nullptr)
            ::munmap(data_, mapped_);
#else
        std::free(data_);
#endif
    }

    // Sets the buffer's size by the rules; false, with the buffer as it was, when out of memory.
    bool resize(size_t capacity)
    {
        if (!map(capacity))
            return false;
        capacity_ = capacity;
        return true;
    }
    // Gives back what the body does not use.
    void shrinkToFit()
    {
        unmapBeyond(size_);
        capacity_ = size_;
    }
    // Address space for an announced body, taken before the first byte arrives.
    void reserve(size_t bytes)
    {
        map(bytes);
    }
    void append(const char* bytes, size_t count)
    {
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
    }
    const char* data() const
    {
        return data_;
    }
    size_t size() const
    {
        return size_;
    }
    size_t capacity() const
    {
        return capacity_;
    }

private:
#ifdef __linux__
    bool map(size_t bytes)
    {
        static constexpr size_t hugePage = 2u << 20;
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t mapped = std::max<size_t>((bytes + page - 1) / page * page, page);
        if (data_ != nullptr && mapped <= mapped_)
            return true; // within the pages already mapped
        void* moved = data_ == nullptr
            ? ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
            : ::mremap(data_, mapped_, mapped, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            return false;
        if (mapped >= hugePage)
            ::madvise(moved, mapped, MADV_HUGEPAGE); // far fewer page faults for a large body
        data_ = static_cast<char*>(moved);
        mapped_ = mapped;
        return true;
    }
    void unmapBeyond(size_t bytes)
    {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t kept = std::max<size_t>((bytes + page - 1) / page * page, page);
        if (data_ != nullptr && kept < mapped_) {
            ::munmap(data_ + kept, mapped_ - kept);
            mapped_ = kept;
        }
    }
    size_t mapped_ = 0;
#else
    bool map(size_t bytes)
    {
        if (data_ != nullptr && bytes <= capacity_)
            return true;
        void* moved = std::realloc(data_, std::max<size_t>(bytes, 1));
        if (moved == nullptr)
            return false;
        data_ = static_cast<char*>(moved);
        return true;
    }
    void unmapBeyond(size_t bytes)
    {
        if (void* smaller = std::realloc(data_, std::max<size_t>(bytes, 1)))
            data_ = static_cast<char*>(smaller);
    }
#endif

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A request body made of segments (bytes, or a file read as it goes), each sent in pieces.
class HttpSession::Upload
{
public:
    explicit Upload(std::string bytes) { segments_.push_back({std::move(bytes), -1, 0}); }
    Upload(std::string_view prefix, int fd, size_t fileSize, std::string_view suffix)
        : file_(fd)
    {
        segments_.push_back({std::string(prefix), -1, 0});
        segments_.push_back({{}, fd, fileSize});
        segments_.push_back({std::string(suffix), -1, 0});
    }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    size_t total() const
    {
        size_t sum = 0;
        for (const Segment& segment : segments_)
            sum += segment.size();
        return sum;
    }

    // Up to `capacity` bytes of the current piece; 0 at the end; CURL_READFUNC_ABORT when the
    // file cannot be read.
    size_t read(char* out, size_t capacity)
    {
        while (index_ < segments_.size() && offset_ == segments_[index_].size()) {
            ++index_;
            offset_ = 0;
        }
        if (index_ == segments_.size())
            return 0;
        Segment& segment = segments_[index_];
        const size_t count = std::min(capacity, pieceEnd(offset_, segment.size()) - offset_);
        if (segment.fd < 0) {
            std::memcpy(out, segment.bytes.data() + offset_, count);
        } else {
            const ssize_t n = ::pread(segment.fd, out, count, static_cast<off_t>(offset_));
            if (n != static_cast<ssize_t>(count))
                return CURL_READFUNC_ABORT; // the file shrank or failed under us
        }
        offset_ += count;
        return count;
    }

private:
    struct Segment
    {
        std::string bytes;
        int fd;
        size_t fileSize;
        size_t size() const { return fd >= 0 ? fileSize : bytes.size(); }
    };

    std::vector<Segment> segments_;
    FileDescriptor file_; // the file segment's, when there is one
    size_t index_ = 0;
    size_t offset_ = 0;
};

HttpSession::HttpSession() = default;

HttpSession::HttpSession(const HttpSession& other)
    : defaultHeadersOff_(other.defaultHeadersOff_)
    , cookieHandling_(other.cookieHandling_)
    , jar_(other.jar_)
    , url_(other.url_)
    , method_(other.method_)
    , isPost_(other.isPost_)
    , proxy_(other.proxy_)
    , proxyCredentialsPending_(other.proxyCredentialsPending_)
    , proxyUser_(other.proxyUser_)
    , proxyPassword_(other.proxyPassword_)
    , timeouts_(other.timeouts_)
{ }

HttpSession::~HttpSession()
{
    close();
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
    proxyCredentialsPending_ = false;
    proxyUser_.clear();
    proxyPassword_.clear();
    return true;
}

void HttpSession::closeSession()
{
    if (session_ != nullptr && !externalSession_)
        curl_multi_cleanup(session_);
    session_ = nullptr;
    externalSession_ = false;
}

void HttpSession::closeRequest()
{
    if (request_ && inTransfer_)
        curl_multi_remove_handle(session_, request_->get());
    inTransfer_ = false;
    upload_.reset();
    if (request_)
        curl_easy_setopt(request_->get(), CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(wireHeaders_);
    wireHeaders_ = nullptr;
    requestHeaders_.clear();
    requestOpen_ = false;
}

void HttpSession::close()
{
    buffer_.reset();
    bytesReceived_ = 0;
    closeRequest();
    request_.reset();
    closeSession();
}

void HttpSession::reset()
{
    close();
    jar_.cookieText("");
}

CURLM* HttpSession::sessionHandle(CURLM* handle, bool external)
{
    if (handle != nullptr) {
        closeRequest();
        closeSession();
        session_ = handle;
        externalSession_ = external;
    }
    return session_;
}

bool HttpSession::setCookieHandling(bool enable)
{
    fetchResponseHeaders();
    cookieHandling_ = enable;
    return cookieHandling_;
}

void HttpSession::setDefaultHeaders(bool enable)
{
    defaultHeadersOff_ = !enable;
}

bool HttpSession::open(std::string_view method, std::string_view url)
{
    if (!ensureSession() || url.empty())
        return false;
    std::string normalized(url);
    const std::string lower = toUpperAscii(url.substr(0, 8));
    if (!(url.size() > 7 && (lower == "HTTPS://" || lower.starts_with("HTTP://"))))
        normalized.insert(0, "http://");

    // Only a URL that parses is opened. libcurl keeps the connection in the session's cache and
    // reuses it while host and port stay the same.
    CURLU* parsed = curl_url();
    const bool valid = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, normalized.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    if (!valid)
        return false;

    url_ = normalized;
    resetResponse();
    closeRequest();

    method_ = method.empty() ? "GET" : toUpperAscii(method);
    isPost_ = method_ == "POST";

    if (!request_)
        request_ = std::make_unique<CurlEasy>();
    if (!*request_)
        return false;
    request_->reset();
    CURL* curl = request_->get();
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, defaultAgent);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 100L * 1024);
    requestOpen_ = true;
    return true;
}

void HttpSession::applyRequestOptions()
{
    CURL* curl = request_->get();
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str()); // empty: no proxy at all
    if (proxyCredentialsPending_) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
        proxyCredentialsPending_ = false;
        proxyUser_.clear();
        proxyPassword_.clear();
    }
    if (timeouts_) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeouts_->first);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeouts_->second);
    }
    // Neither redirects nor a cookie engine: the caller decides both.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
}

void HttpSession::addDefaultHeaders(size_t bodyLength)
{
    if (!defaultHeadersOff_) {
        setHeader("Referer", url_, HeaderRule::addIfNew);
        setHeader("Accept", "*/*", HeaderRule::addIfNew);
        if (isPost_ || bodyLength > 0)
            setHeader("Content-Type", "application/x-www-form-urlencoded", HeaderRule::addIfNew);
    }
    if (cookieHandling_ && !jar_.isEmpty())
        setHeader("Cookie", jar_.cookieText(), HeaderRule::add);
}

bool HttpSession::startTransfer(std::unique_ptr<Upload> upload, size_t lengthForDefaults)
{
    CURL* curl = request_->get();
    const size_t length = upload->total();
    applyRequestOptions();
    addDefaultHeaders(lengthForDefaults);

    bool hasAccept = false;
    bool hasContentType = false;
    for (const auto& [name, value] : requestHeaders_) {
        hasAccept = hasAccept || equalsIgnoringCase(name, "Accept");
        hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
        // "Name:" would remove a header in libcurl; "Name;" sends it empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        wireHeaders_ = curl_slist_append(wireHeaders_, line.c_str());
    }
    // Only the headers asked for: none of libcurl's own defaults.
    if (!hasAccept)
        wireHeaders_ = curl_slist_append(wireHeaders_, "Accept:");
    if (!hasContentType)
        wireHeaders_ = curl_slist_append(wireHeaders_, "Content-Type:");
    wireHeaders_ = curl_slist_append(wireHeaders_, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, wireHeaders_);

    if (method_ == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (isPost_ || length > 0) {
        // The body is announced by its length and read in pieces.
        upload_ = std::move(upload);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, this);
        if (!isPost_)
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);

    finished_ = false;
    result_ = CURLE_OK;
    paused_ = false;
    headersComplete_ = false;
    receivedHeaders_.clear();
    sink_ = Sink::pause;
    if (curl_multi_add_handle(session_, curl) != CURLM_OK) {
        closeRequest();
        return false;
    }
    inTransfer_ = true;

    drive([this] { return headersComplete_; });
    if (!headersComplete_ && !(finished_ && result_ == CURLE_OK)) {
        closeRequest();
        return false;
    }
    responded_ = true;
    return true;
}

template<typename Predicate>
void HttpSession::drive(Predicate ready)
{
    while (inTransfer_ && !finished_) {
        int running = 0;
        if (curl_multi_perform(session_, &running) != CURLM_OK) {
            finished_ = true;
            result_ = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(session_, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == request_->get()) {
                finished_ = true;
                result_ = message->data.result;
            }
        }
        // A paused transfer waits for a reader: polling it would wait for nothing.
        if (finished_ || ready() || paused_)
            break;
        curl_multi_poll(session_, nullptr, 0, 1000, nullptr);
    }
}

bool HttpSession::send(std::string body)
{
    if (!openRequired() || inTransfer_)
        return false;
    const size_t length = body.size();
    return startTransfer(std::make_unique<Upload>(std::move(body)), length);
}

bool HttpSession::sendFile(const std::string& path, std::string_view prefix, std::string_view suffix)
{
    if (!openRequired() || inTransfer_)
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info = {};
    constexpr long long limit = 2LL * 1024 * 1024 * 1024;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size >= limit
        || static_cast<long long>(prefix.size() + suffix.size()) + info.st_size > INT_MAX) {
        ::close(fd);
        return false;
    }
    // A body is always assumed: the form Content-Type goes unless one is set.
    return startTransfer(std::make_unique<Upload>(prefix, fd, static_cast<size_t>(info.st_size), suffix), 1);
}

size_t HttpSession::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto& session = *static_cast<HttpSession*>(self);
    const std::string_view line(data, size * count);
    // Keep the final response's block only: 100 Continue and the like come before it.
    if (line.starts_with("HTTP/")) {
        session.receivedHeaders_.clear();
        const size_t space = line.find(' ');
        session.lastStatus_
            = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
    session.receivedHeaders_ += line;
    if (line == "\r\n" && session.lastStatus_ >= 200)
        session.headersComplete_ = true;
    return size * count;
}

size_t HttpSession::onBody(char* data, size_t size, size_t count, void* self)
{
    auto& session = *static_cast<HttpSession*>(self);
    const size_t length = size * count;
    switch (session.sink_) {
    case Sink::pause:
        session.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    case Sink::file:
        if (!writeAll(session.file_, std::string_view(data, length))) {
            session.fileFailed_ = true;
            return 0; // ends the transfer
        }
        return length;
    case Sink::buffer:
        break;
    }
    ReceiveBuffer& buffer = *session.buffer_;
    const size_t needed = buffer.size() + length;
    if (buffer.capacity() == 0) {
        const auto announced = static_cast<size_t>(session.contentLength_);
        buffer.reserve(announced);
        if (!buffer.resize(announced > 8192 && length <= 8192 ? 8192 : length))
            return 0;
    }
    if (needed > buffer.capacity()) {
        const auto announced = static_cast<size_t>(session.contentLength_);
        const size_t grown = needed < announced ? std::min(needed + needed / 5, announced) : needed + needed / 10;
        if (!buffer.resize(std::max(grown, needed)))
            return 0;
    }
    buffer.append(data, length);
    return length;
}

size_t HttpSession::onUpload(char* data, size_t size, size_t count, void* self)
{
    auto& session = *static_cast<HttpSession*>(self);
    return session.upload_ ? session.upload_->read(data, size * count) : 0;
}

void HttpSession::resetResponse()
{
    if (cookieHandling_)
        fetchResponseHeaders();
    bytesReceived_ = 0;
    contentLength_ = 0;
    headerCache_.clear();
    responded_ = false;
    buffer_.reset();
}

bool HttpSession::fetchResponseHeaders()
{
    if (!openRequired() || !responded_)
        return false;
    if (!headerCache_.empty())
        return true;
    if (receivedHeaders_.empty())
        return false;
    headerCache_ = receivedHeaders_;
    if (cookieHandling_)
        jar_.absorbSetCookies(headerCache_);
    return true;
}

void HttpSession::readContentLength()
{
    if (headerCache_.empty())
        return;
    contentLength_ = 0;
    const size_t at = findIgnoringCase(headerCache_, "Content-Length:");
    if (at == std::string::npos)
        return;
    const size_t start = at + 15;
    const std::string value = headerCache_.substr(start, headerCache_.find("\r\n", start) - start);
    contentLength_ = std::max(0LL, std::atoll(value.c_str()));
}

bool HttpSession::bodyWaiting() const
{
    // The body is still to come, or its first chunk is held back by the pause.
    return inTransfer_ && sink_ == Sink::pause && (paused_ || !finished_);
}

bool HttpSession::readBodyInto(Sink sink)
{
    if (!bodyWaiting())
        return false;
    sink_ = sink;
    if (paused_) {
        paused_ = false;
        // Resuming hands over the held chunk at once.
        curl_easy_pause(request_->get(), CURLPAUSE_CONT);
    }
    drive([] { return false; });
    return true;
}

std::string_view HttpSession::responseBytes()
{
    if (!openRequired())
        return {};
    if (bytesReceived_ == 0) {
        fetchResponseHeaders();
        readContentLength();
        buffer_ = std::make_unique<ReceiveBuffer>();
        if (!readBodyInto(Sink::buffer) || buffer_->size() == 0) {
            buffer_.reset();
            return {};
        }
        if (buffer_->capacity() - buffer_->size() > 4096)
            buffer_->shrinkToFit();
        bytesReceived_ = buffer_->size();
    }
    return {buffer_->data(), bytesReceived_};
}

std::string HttpSession::responseRawText()
{
    return gbkToUtf8(untilZeroByte(responseBytes()));
}

std::string HttpSession::responseUtf8Text()
{
    return utf8WithReplacement(untilZeroByte(responseBytes()));
}

std::string HttpSession::responseText()
{
    const std::string_view bytes = untilZeroByte(responseBytes());
    if (bytes.empty())
        return {};
    const auto declaresUtf8 = [](std::string_view text) {
        std::string withoutDashes(text);
        std::erase(withoutDashes, '-');
        return containsIgnoringCase(withoutDashes, "charset=utf8");
    };
    const std::string type = responseHeader("Content-Type");
    const bool utf8 = declaresUtf8(type) || (containsIgnoringCase(type, "text/html") && declaresUtf8(bytes));
    // Undeclared text is UTF-8 when it reads as UTF-8; GBK is the older servers' default.
    if (utf8 || isValidUtf8(bytes))
        return utf8WithReplacement(bytes);
    return gbkToUtf8(bytes);
}

bool HttpSession::saveResponse(const std::string& path)
{
    if (!openRequired())
        return false;
    if (bytesReceived_ == 0 && !bodyWaiting())
        return false; // no body to save
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return false;
    bool written = false;
    if (bytesReceived_ > 0) {
        written = writeAll(file.get(), std::string_view(buffer_->data(), bytesReceived_));
    } else {
        fetchResponseHeaders();
        readContentLength();
        file_ = file.get();
        fileFailed_ = false;
        readBodyInto(Sink::file);
        file_ = -1;
        // A transfer that broke off or a disk that filled up is no saved response.
        written = !fileFailed_ && result_ == CURLE_OK;
    }
    return file.close() && written;
}

int HttpSession::statusCode()
{
    if (!openRequired() || !responded_)
        return 0;
    long status = 0;
    curl_easy_getinfo(request_->get(), CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
}

std::string HttpSession::statusText()
{
    if (!openRequired() || !responded_)
        return {};
    // "HTTP/1.1 200 OK": the text after the code.
    const std::string_view statusLine = std::string_view(receivedHeaders_).substr(0, receivedHeaders_.find("\r\n"));
    const size_t first = statusLine.find(' ');
    const size_t second = first == std::string_view::npos ? first : statusLine.find(' ', first + 1);
    return second == std::string_view::npos ? std::string() : std::string(statusLine.substr(second + 1));
}

std::string HttpSession::responseHeaders()
{
    return fetchResponseHeaders() ? headerCache_ : std::string();
}

std::string HttpSession::responseHeader(std::string_view name)
{
    if (!fetchResponseHeaders())
        return {};
    const std::string pattern = "\r\n" + std::string(name) + ":";
    const size_t at = findIgnoringCase(headerCache_, pattern);
    if (at == std::string::npos)
        return {};
    const size_t start = at + pattern.size();
    const size_t end = headerCache_.find("\r\n", start);
    if (end == std::string::npos)
        return {};
    return std::string(trimLeadingBlanks(std::string_view(headerCache_).substr(start, end - start)));
}

std::string HttpSession::redirectLocation()
{
    if (!fetchResponseHeaders())
        return {};
    const size_t at = findIgnoringCase(headerCache_, "Location:");
    if (at == std::string::npos)
        return {};
    const size_t start = at + 9;
    const std::string_view rest = std::string_view(headerCache_).substr(start);
    return std::string(trimBlanks(rest.substr(0, rest.find("\r\n"))));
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
    const long stallSeconds = (std::max(sendMs, receiveMs) + 999) / 1000;
    timeouts_ = std::make_pair(static_cast<long>(resolveMs) + connectMs, std::max(1L, stallSeconds));
    return true;
}

bool HttpSession::setProxy(std::string_view proxy, std::string_view proxyUser, std::string_view proxyPassword)
{
    if (!ensureSession())
        return false;
    proxy_ = proxy;
    if (proxy.empty())
        return true;
    if (openRequired()) {
        curl_easy_setopt(request_->get(), CURLOPT_PROXYUSERNAME, std::string(proxyUser).c_str());
        curl_easy_setopt(request_->get(), CURLOPT_PROXYPASSWORD, std::string(proxyPassword).c_str());
    } else {
        proxyUser_ = proxyUser;
        proxyPassword_ = proxyPassword;
        proxyCredentialsPending_ = true;
    }
    return true;
}

bool HttpSession::setCredentials(std::string_view user, std::string_view password, int target, int scheme)
{
    if (!openRequired())
        return false;
    long methods = 0;
    switch (scheme) {
    case 1:
        methods = CURLAUTH_BASIC;
        break;
    case 2:
        methods = CURLAUTH_NTLM;
        break;
    case 8:
        methods = CURLAUTH_DIGEST;
        break;
    case 16:
        methods = CURLAUTH_NEGOTIATE;
        break;
    default:
        return false;
    }
    CURL* curl = request_->get();
    const std::string userText(user);
    const std::string passwordText(password);
    if (target == 1) {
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

bool HttpSession::setOption(int handleKind, CURLoption option, long value)
{
    // Only numeric options: a number handed to a pointer option would be followed as an address.
    if (option >= CURLOPTTYPE_OBJECTPOINT)
        return false;
    // Certificates are always checked.
    if (option == CURLOPT_SSL_VERIFYPEER || option == CURLOPT_SSL_VERIFYHOST || option == CURLOPT_PROXY_SSL_VERIFYPEER
        || option == CURLOPT_PROXY_SSL_VERIFYHOST || option == CURLOPT_SSL_VERIFYSTATUS)
        return false;
    if (handleKind == 1 || handleKind == 2) {
        return requestHandle() != nullptr && curl_easy_setopt(requestHandle(), option, value) == CURLE_OK;
    }
    return session_ != nullptr && curl_multi_setopt(session_, static_cast<CURLMoption>(option), value) == CURLM_OK;
}

bool HttpSession::setHeader(std::string_view name, std::string_view value, HeaderRule rule)
{
    if (!openRequired() || name.empty())
        return false;
    const auto present = std::find_if(requestHeaders_.begin(), requestHeaders_.end(),
        [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
    const bool exists = present != requestHeaders_.end();
    switch (rule) {
    case HeaderRule::addIfNew:
        if (exists)
            return false;
        break;
    case HeaderRule::add:
        break;
    case HeaderRule::replace:
    case HeaderRule::addOrReplace:
        if (exists) {
            if (value.empty())
                std::erase_if(
                    requestHeaders_, [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
            else
                present->second = value;
            return true;
        }
        if (rule == HeaderRule::replace || value.empty())
            return rule == HeaderRule::addOrReplace;
        break;
    }
    requestHeaders_.emplace_back(name, value);
    return true;
}

bool HttpSession::addHeaders(std::string_view lines, HeaderRule rule)
{
    if (!openRequired() || lines.empty())
        return false;
    bool all = true;
    for (const std::string_view line : splitText(lines, "\r\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            all = all && trimBlanks(line).empty();
            continue;
        }
        all = setHeader(trimBlanks(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)), rule) && all;
    }
    return all;
}

bool HttpSession::removeHeader(std::string_view name)
{
    return !name.empty() && setHeader(name, "", HeaderRule::replace);
}

bool HttpSession::setCookie(std::optional<std::string_view> cookieText)
{
    if (cookieHandling_)
        return jar_.mergeCookieText(cookieText.value_or(std::string_view()));
    if (!openRequired())
        return false;
    return setHeader("Cookie", cookieText ? std::string(*cookieText) : jar_.cookieText());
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

bool HttpSession::requestWithRetry(
    std::string_view method, std::string_view url, std::string_view body, const RetryOptions& options)
{
    int status = 0;
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        if (options.proxy)
            setProxy(*options.proxy);
        open(method, url);
        if (options.lines)
            addHeaders(*options.lines);
        if (options.cookieText)
            setCookie(*options.cookieText);
        send(std::string(body));
        status = statusCode();
        if (status > 0 && status != 504 && status != 407)
            break;
    }
    return status == 200 || status == 301 || status == 302;
}
