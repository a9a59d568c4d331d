#pragma once

#include "web/CurlHandles.h"
#include "web/ResponseHeaders.h"
#include "web/TransferLimits.h"
#include "web/UploadBody.h"

#include <memory>

namespace mirevan::web {

class ReceiveBuffer;

// One request's transfer on libcurl's multi interface, driven step by step on the calling thread.
// start() returns once the final response's header block is in; the body is then held back until
// a reader takes it, into memory or into a file.
class CurlTransfer
{
public:
    // `request` is set up but for the callbacks, its limits applied; `body`, when given, is what
    // it uploads. `limits` outlive the transfer.
    CurlTransfer(CURLM* session, CURL* request, CurlList headers, std::unique_ptr<UploadBody> body,
        const TransferLimits& limits);
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;
    // Takes the request out of the session: the transfer ends where it is.
    ~CurlTransfer();

    // Sends the request and waits for the final header block; false when the transfer ended
    // without one.
    bool start();
    const FinalHeaderBlock& headers() const { return headers_; }
    // The body is still to come, or its first piece waits for a reader.
    bool bodyWaiting() const;
    // Reads the whole body into `buffer`; false when no body waited.
    bool readBody(ReceiveBuffer& buffer);
    // Writes the whole body to `fd`; false when no body waited or it did not all arrive and get
    // written.
    bool streamBody(int fd);
    // The transfer's end so far: libcurl's code and words.
    WebResult result() const;

private:
    enum class State
    {
        running,
        held, // a body piece came and waits for a reader
        finished,
    };
    enum class Sink
    {
        none, // nobody reads yet: hold the transfer
        buffer,
        file,
    };

    // Drives the transfer until `ready` holds, it ends, or it waits for a reader.
    template<typename Predicate>
    void drive(Predicate ready);
    bool takeBody(Sink sink);

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onUpload(char* data, size_t size, size_t count, void* self);

    CURLM* session_;
    CURL* request_;
    const TransferLimits& limits_;
    std::uint64_t received_ = 0; // body bytes taken by a reader
    bool tooLarge_ = false;
    CurlList wireHeaders_;
    std::unique_ptr<UploadBody> body_;
    bool added_ = false; // the request is in the session
    State state_ = State::running;
    CURLcode code_ = CURLE_OK;
    char error_[CURL_ERROR_SIZE] = {};
    FinalHeaderBlock headers_;
    Sink sink_ = Sink::none;
    ReceiveBuffer* buffer_ = nullptr;
    int file_ = -1;
};

} // namespace mirevan::web
