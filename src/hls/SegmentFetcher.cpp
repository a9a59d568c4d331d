#include "hls/SegmentFetcher.h"

#include <algorithm>

namespace mirevan::hls {

namespace {

using Clock = std::chrono::steady_clock;

// The most a reader gets in one piece, so that it can pass bytes on while more arrive.
constexpr size_t largestPiece = 256 * 1024;

} // namespace

struct SegmentFetcher::Segment
{
    enum class State
    {
        waiting,
        fetching,
        done,
        failed,
        released,
    };

    std::string url {};
    State state = State::waiting;
    std::string bytes {}; // everything received so far, until released
    int triesMade = 0;
    Clock::time_point retryAt {};
    int failedStatus = 0;
};

struct SegmentFetcher::Transfer
{
    SegmentFetcher& fetcher;
    size_t index;
    size_t resumeFrom; // bytes the segment had when this try started
    web::CurlEasy easy {};
    std::string range {};
    long status = 0; // read once the body starts
    size_t skip = 0; // bytes to drop: a server that ignored the range sends them again
};

SegmentFetcher::SegmentFetcher(std::vector<std::string> urls, FetchSettings settings)
    : settings_(std::move(settings))
    , multi_(curl_multi_init())
{
    settings_.parallel = std::max<size_t>(1, settings_.parallel);
    for (std::string& url : urls) {
        segments_.push_back(std::make_unique<Segment>());
        segments_.back()->url = std::move(url);
    }
    if (multi_)
        thread_ = std::thread([this] { run(); });
}

SegmentFetcher::~SegmentFetcher()
{
    stop();
    if (thread_.joinable())
        thread_.join();
}

void SegmentFetcher::stop()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    arrived_.notify_all();
    if (multi_)
        curl_multi_wakeup(multi_.get());
}

SegmentPiece SegmentFetcher::read(size_t index, size_t offset)
{
    std::unique_lock lock(mutex_);
    if (index >= segments_.size() || !multi_)
        return {.failedStatus = 404};
    Segment& segment = *segments_[index];
    if (segment.state == Segment::State::released) {
        // Asked for again (a reader that went back): fetched anew.
        segment = Segment {segment.url};
    }
    if (index != readerAt_) {
        readerAt_ = index;
        curl_multi_wakeup(multi_.get());
    }
    arrived_.wait(lock, [&] {
        return ending_ || segment.bytes.size() > offset || segment.state == Segment::State::done
            || segment.state == Segment::State::failed;
    });
    if (segment.state == Segment::State::failed || (ending_ && segment.state != Segment::State::done))
        return {.failedStatus = segment.failedStatus != 0 ? segment.failedStatus : 404};
    SegmentPiece piece;
    if (offset < segment.bytes.size())
        piece.bytes = segment.bytes.substr(offset, largestPiece);
    piece.finished = segment.state == Segment::State::done && offset + piece.bytes.size() >= segment.bytes.size();
    return piece;
}

void SegmentFetcher::release(size_t index)
{
    std::lock_guard lock(mutex_);
    if (index >= segments_.size())
        return;
    Segment& segment = *segments_[index];
    segment.state = Segment::State::released;
    std::string().swap(segment.bytes);
    curl_multi_wakeup(multi_.get());
}

size_t SegmentFetcher::mostAtOnce() const
{
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
}

std::chrono::milliseconds SegmentFetcher::startTransfers()
{
    using namespace std::chrono;
    const auto now = Clock::now();
    auto wait = milliseconds(1000);
    const size_t end = std::min(segments_.size(), readerAt_ + settings_.parallel);
    for (size_t index = readerAt_; index < end && running_ < settings_.parallel; ++index) {
        Segment& segment = *segments_[index];
        if (segment.state != Segment::State::waiting)
            continue;
        if (segment.retryAt > now) {
            wait = std::min(wait, duration_cast<milliseconds>(segment.retryAt - now) + milliseconds(1));
            continue;
        }
        auto transfer = std::make_unique<Transfer>(Transfer {*this, index, segment.bytes.size()});
        CURL* easy = transfer->easy.get();
        if (easy == nullptr)
            break;
        prepareTranscoderGet(easy, segment.url, settings_.userAgent, settings_.stallLimit);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SegmentFetcher::receive);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        if (transfer->resumeFrom > 0) {
            // A try after a break goes on where the last one stopped.
            transfer->range = std::to_string(transfer->resumeFrom) + "-";
            curl_easy_setopt(easy, CURLOPT_RANGE, transfer->range.c_str());
        }
        if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK)
            break;
        segment.state = Segment::State::fetching;
        ++segment.triesMade;
        mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        transfers_.push_back(std::move(transfer));
    }
    return wait;
}

size_t SegmentFetcher::receive(char* data, size_t size, size_t count, void* context)
{
    Transfer& transfer = *static_cast<Transfer*>(context);
    SegmentFetcher& fetcher = transfer.fetcher;
    std::string_view bytes(data, size * count);
    if (transfer.status == 0) {
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
        if (transfer.status == 200)
            transfer.skip = transfer.resumeFrom;
    }
    // The body of an error answer is not the segment.
    if (transfer.status < 200 || transfer.status >= 300)
        return bytes.size();
    const size_t dropped = std::min(transfer.skip, bytes.size());
    transfer.skip -= dropped;
    bytes.remove_prefix(dropped);
    {
        std::lock_guard lock(fetcher.mutex_);
        Segment& segment = *fetcher.segments_[transfer.index];
        if (segment.state == Segment::State::released)
            return 0; // nobody wants it any more: the transfer ends
        segment.bytes.append(bytes);
    }
    fetcher.arrived_.notify_all();
    return size * count;
}

void SegmentFetcher::finishTransfer(CURL* easy, CURLcode result)
{
    const auto found = std::find_if(
        transfers_.begin(), transfers_.end(), [&](const auto& transfer) { return transfer->easy.get() == easy; });
    if (found == transfers_.end())
        return;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi_.get(), easy);
    const size_t index = (*found)->index;
    const size_t resumeFrom = (*found)->resumeFrom;
    transfers_.erase(found);
    {
        std::lock_guard lock(mutex_);
        --running_;
        Segment& segment = *segments_[index];
        if (segment.state == Segment::State::released)
            return;
        // A range that starts at the end: the last try had it all but its ending.
        const bool complete
            = result == CURLE_OK && ((status >= 200 && status < 300) || (status == 416 && resumeFrom > 0));
        const bool worthAnotherTry = result != CURLE_OK || status >= 500;
        if (complete) {
            segment.state = Segment::State::done;
        } else if (worthAnotherTry && segment.triesMade < settings_.attempts) {
            segment.state = Segment::State::waiting;
            segment.retryAt = Clock::now() + settings_.backoff * (1 << (segment.triesMade - 1));
        } else {
            segment.state = Segment::State::failed;
            segment.failedStatus = result == CURLE_OK ? static_cast<int>(status) : 404;
        }
    }
    arrived_.notify_all();
}

void SegmentFetcher::run()
{
    std::unique_lock lock(mutex_);
    while (!ending_) {
        const auto wait = startTransfers();
        lock.unlock();
        int active = 0;
        curl_multi_perform(multi_.get(), &active);
        bool finished = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                finishTransfer(message->easy_handle, message->data.result);
                finished = true;
            }
        }
        // After an end the next transfer starts at once; otherwise wait for traffic, a reader
        // or a retry.
        if (!finished)
            curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        lock.lock();
    }
    lock.unlock();
    for (const auto& transfer : transfers_)
        curl_multi_remove_handle(multi_.get(), transfer->easy.get());
    transfers_.clear();
}

} // namespace mirevan::hls
