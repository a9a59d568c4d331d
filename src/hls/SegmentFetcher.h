#pragma once

#include "hls/HttpResource.h"
#include "web/CurlHandles.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirevan::hls {

struct FetchSettings
{
    // Transfers at once, and segments held ahead of the reader.
    size_t parallel = 8;
    // Tries of a segment whose transfer breaks, stalls or gets a 5xx; a 4xx is final.
    int attempts = 3;
    std::chrono::milliseconds backoff {250}; // before the second try, doubled for each further one
    // A transfer that receives nothing for this long counts as broken.
    std::chrono::seconds stallLimit = defaultStallLimit;
    std::string userAgent;
};

// What a reader gets of a segment.
struct SegmentPiece
{
    std::string bytes {}; // the bytes after the offset asked for that have arrived
    bool finished = false; // all of the segment has arrived: no more bytes will come
    // The segment cannot be had: the status to answer with (the final HTTP status, or 404 for a
    // transfer that broke for good). 0 while it can.
    int failedStatus = 0;
};

// Fetches the segments of one playlist in order, `parallel` at a time and no further ahead of
// the reader than that, on a thread of its own (libcurl's multi interface). A reader gets each
// segment's bytes as they arrive, without waiting for the whole segment. A transfer that breaks
// after some bytes goes on from there (a range request), so a reader never gets a byte twice.
class SegmentFetcher
{
public:
    SegmentFetcher(std::vector<std::string> urls, FetchSettings settings);
    SegmentFetcher(const SegmentFetcher&) = delete;
    SegmentFetcher& operator=(const SegmentFetcher&) = delete;
    // Ends the transfers and the thread; readers still waiting get a failure.
    ~SegmentFetcher();

    size_t size() const { return segments_.size(); }
    // Waits until segment `index` has bytes after `offset`, has arrived whole or has failed. The
    // fetch window moves on to start at `index`.
    SegmentPiece read(size_t index, size_t offset);
    // The reader has what it wanted of the segment; its bytes go.
    void release(size_t index);
    // The most transfers that ran at once so far.
    size_t mostAtOnce() const;
    // Ends the transfers; readers waiting now or later get a failure.
    void stop();

private:
    struct Segment;
    struct Transfer;

    void run();
    // Under the lock: starts what the window and the limit allow; how long the thread may then
    // wait before a retry falls due.
    std::chrono::milliseconds startTransfers();
    void finishTransfer(CURL* easy, CURLcode result);
    static size_t receive(char* data, size_t size, size_t count, void* transfer);

    FetchSettings settings_;
    std::vector<std::unique_ptr<Segment>> segments_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    size_t readerAt_ = 0; // the segment the reader asked for last
    size_t running_ = 0;
    size_t mostAtOnce_ = 0;
    bool ending_ = false;
    web::CurlMultiHandle multi_;
    std::vector<std::unique_ptr<Transfer>> transfers_; // the thread's own
    std::thread thread_;
};

} // namespace mirevan::hls
