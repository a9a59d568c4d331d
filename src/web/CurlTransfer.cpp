/*
 * Runs one request to its end on the calling thread, in stages the caller sets. start() installs
 * the callbacks and drives libcurl until the header block is complete; with no sink chosen,
 * onBody() then pauses the transfer and leaves it held. readBody() and streamBody() choose a sink
 * through takeBody(), which resumes the transfer and drives it to its end. The callbacks run
 * within libcurl calls made here, so they share the object's state without a lock.
 */
#include "web/CurlTransfer.h"

#include "support/FileDescriptor.h"
#include "web/ReceiveBuffer.h"

namespace mirevan::web {

CurlTransfer::CurlTransfer(
    CURLM* session, CURL* request, CurlList headers, std::unique_ptr<UploadBody> body, const TransferLimits& limits)
    : session_(session)
    , request_(request)
    , limits_(limits)
    , wireHeaders_(std::move(headers))
    , body_(std::move(body))
{ }

CurlTransfer::~CurlTransfer()
{
    if (added_)
        curl_multi_remove_handle(session_, request_);
    // Nothing of this transfer may outlive it in the handle.
    curl_easy_setopt(request_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(request_, CURLOPT_ERRORBUFFER, nullptr);
}

bool CurlTransfer::start()
{
    curl_easy_setopt(request_, CURLOPT_HTTPHEADER, wireHeaders_.get());
    curl_easy_setopt(request_, CURLOPT_ERRORBUFFER, error_);
    if (body_) {
        curl_easy_setopt(request_, CURLOPT_READFUNCTION, onUpload);
        curl_easy_setopt(request_, CURLOPT_READDATA, this);
    }
    curl_easy_setopt(request_, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(request_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(request_, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(request_, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(session_, request_) != CURLM_OK) {
        state_ = State::finished;
        code_ = CURLE_FAILED_INIT;
        return false;
    }
    added_ = true;
    drive([this] { return headers_.complete(); });
    // A transfer that breaks after its headers still counts as started; result() then tells of the
    // break.
    return headers_.complete() || (state_ == State::finished && code_ == CURLE_OK);
}

template<typename Predicate>
void CurlTransfer::drive(Predicate ready)
{
    // A stop ends the wait for traffic at once; the transfer's progress check then ends it.
    const std::stop_callback wake(limits_.stop, [this] { curl_multi_wakeup(session_); });
    while (state_ == State::running) {
        int running = 0;
        if (curl_multi_perform(session_, &running) != CURLM_OK) {
            state_ = State::finished;
            code_ = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(session_, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == request_) {
                state_ = State::finished;
                code_ = message->data.result;
            }
        }
        // A held transfer waits for a reader: polling it would wait for nothing.
        if (state_ != State::running || ready())
            break;
        // Waits for traffic at most one second, so libcurl gets to check its time-outs and
        // progress even on a silent line.
        curl_multi_poll(session_, nullptr, 0, 1000, nullptr);
    }
}

bool CurlTransfer::bodyWaiting() const
{
    return sink_ == Sink::none && state_ != State::finished;
}

bool CurlTransfer::takeBody(Sink sink)
{
    if (!bodyWaiting())
        return false;
    // The sink is set before resuming, because curl_easy_pause() may call onBody() before it
    // returns: with no sink the piece would be held again.
    sink_ = sink;
    if (state_ == State::held) {
        state_ = State::running;
        // Resuming hands over the held piece at once.
        curl_easy_pause(request_, CURLPAUSE_CONT);
    }
    drive([] { return false; });
    return true;
}

bool CurlTransfer::readBody(ReceiveBuffer& buffer)
{
    buffer_ = &buffer;
    const bool taken = takeBody(Sink::buffer);
    buffer_ = nullptr;
    return taken;
}

bool CurlTransfer::streamBody(int fd)
{
    file_ = fd;
    const bool taken = takeBody(Sink::file);
    file_ = -1;
    // A transfer that broke off or a disk that filled up is no saved body.
    return taken && code_ == CURLE_OK;
}

WebResult CurlTransfer::result() const
{
    // Stopping from onBody() makes libcurl report a write error, so tooLarge_ puts the real reason
    // in its place.
    return limitedResult(tooLarge_ ? CURLE_FILESIZE_EXCEEDED : code_, error_, limits_);
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self)
{
    static_cast<CurlTransfer*>(self)->headers_.addLine(std::string_view(data, size * count));
    return size * count;
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* self)
{
    auto& transfer = *static_cast<CurlTransfer*>(self);
    const std::string_view piece(data, size * count);
    if (transfer.sink_ == Sink::none) {
        transfer.state_ = State::held;
        // libcurl keeps the refused piece and delivers it again after the resume, so it is not yet
        // counted in received_.
        return CURL_WRITEFUNC_PAUSE;
    }
    transfer.received_ += piece.size();
    // The piece is counted before it is stored: with a limit of 1000 and 900 bytes taken, a piece
    // of 200 makes 1100, and none of it is kept.
    if (transfer.limits_.bodyBytes && transfer.received_ > *transfer.limits_.bodyBytes) {
        transfer.tooLarge_ = true;
        return 0; // ends the transfer
    }
    if (transfer.sink_ == Sink::file)
        return support::writeAll(transfer.file_, piece) ? piece.size() : 0; // 0 ends the transfer
    return transfer.buffer_->append(piece) ? piece.size() : 0;
}

size_t CurlTransfer::onUpload(char* data, size_t size, size_t count, void* self)
{
    const size_t read = static_cast<CurlTransfer*>(self)->body_->read(data, size * count);
    return read == UploadBody::readFailed ? CURL_READFUNC_ABORT : read;
}

} // namespace mirevan::web
