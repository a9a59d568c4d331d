#pragma once

#include "hls/AdaptiveTransfers.h"
#include "hls/HostPolicy.h"
#include "hls/HttpResource.h"
#include "hls/TransferRate.h"
#include "web/CurlHandles.h"

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace mirevan::hls {

// Transfers at once when the count adapts: at most this many, to any one server and in all.
inline constexpr size_t mostTransfers = 32;

struct FetchSettings
{
    // Transfers at once; with `adaptive`, what each server starts with. How far ahead of its
    // reader a playlist is fetched is bounded by the budget alone: a short lesson arrives whole
    // while the transcoder starts.
    size_t parallel = 8;
    // Each server's count follows its throughput (see AdaptiveTransfers), up to mostTransfers.
    bool adaptive = false;
    // Bytes held for the readers, all playlists together: a transfer pauses while they are more,
    // so that memory stays bounded whatever the segments' sizes.
    std::uint64_t budget = 64 << 20;
    // Bytes per second that all transfers together may bring, the prefetchers' other requests
    // included; 0: no limit.
    std::uint64_t rateLimit = 0;
    // Tries of a segment whose transfer breaks, stalls, comes short, comes empty, gets a 5xx or a
    // range it did not ask for; a 4xx is final.
    int attempts = 3;
    std::chrono::milliseconds backoff {250}; // before the second try, doubled for each further one
    // A transfer that receives nothing for this long counts as broken; before the first byte of
    // its answer it may wait longer, as long as a cold CDN cache may take.
    std::chrono::seconds stallLimit = defaultStallLimit;
    std::chrono::seconds firstByteLimit {std::chrono::minutes(5)};
    std::string userAgent;
    // Told, from the fetcher's thread, what it changed of its own accord: a server's count.
    std::function<void(const TransferChange& change)> onTransfers {};
};

// A segment: which playlist of the fetcher, and where in it.
struct SegmentId
{
    size_t playlist = 0;
    size_t index = 0;

    auto operator<=>(const SegmentId&) const = default;
};

// The status a stop answers with: unavailable, not a fault of the lesson's own.
inline constexpr int stoppedStatus = 503;

// What a reader gets of a segment.
struct SegmentPiece
{
    std::string bytes {}; // the bytes after the offset asked for that have arrived
    bool finished = false; // all of the segment has arrived: no more bytes will come
    // The segment cannot be had whole: the status to answer with (the final HTTP status, 502 for
    // a transfer that broke for good, stoppedStatus after a stop). 0 while it can.
    int failedStatus = 0;
    // With a failure of this side's own (no answer, a stop, nothing but a changed or empty
    // answer): what happened.
    std::string failedReason {};
    // What this side could not get the transcoder may get alone (a server it cannot reach its
    // way, a failure other than the origin's refusal): the transcoder fetches it itself.
    bool handedBack = false;
};

// Fetches the segments of lessons' playlists in order, `parallel` at a time (or as many as pay,
// see FetchSettings::adaptive) and as far ahead of each playlist's reader as the budget allows, on
// one thread (libcurl's multi interface), whose connections serve every lesson in turn. The
// segments next to each reader come first, then the rest in the order the playlists were added: a
// lesson that follows takes what the one before it leaves of the link. A reader gets each
// segment's bytes as they arrive, and what it has read is let go; a segment is finished only when
// every byte of it has come (see SegmentParts), and one that cannot be made whole fails, never
// ends short. A transfer that breaks or comes short goes on from where it broke (a range request
// of the same version), so a reader never gets a byte twice; a segment a reader holds is tried
// again until it is whole or has failed for good, however far another reader has moved on. Each
// server's transfers follow its HostPolicy: fewer after "too many" (503 or 429 while others run,
// the segment tried again without spending a try), as many as pay when the count adapts. When
// transfers would be left idle, a large segment comes in parts on them, joined in order for its
// reader; a server that answers a part wrongly gets whole segments.
class SegmentFetcher
{
public:
    explicit SegmentFetcher(FetchSettings settings);
    SegmentFetcher(const SegmentFetcher&) = delete;
    SegmentFetcher& operator=(const SegmentFetcher&) = delete;
    // Ends the transfers and the thread; readers still waiting get a failure.
    ~SegmentFetcher();

    // A new client (a lesson): the playlists it adds end together, and their transfers keep and
    // send its cookies when given.
    size_t addClient(std::shared_ptr<LessonCookies> cookies = {});
    // Adds a playlist's segments for `client`; its number. With `ahead` its segments are fetched
    // from the first on, at once. Otherwise nothing is fetched before a reader asks, and then one
    // segment at a time until the reader asks for one past those the transcoder's probe reads: a
    // variant it only looks into costs no more than what it reads.
    // `probed`: the segments the transcoder's probe may read of a playlist it only looks into.
    size_t addPlaylist(size_t client, std::vector<std::string> urls, bool ahead, size_t probed = 2);
    // Waits until `client` has a playlist fetched ahead and none of its segments waits to be
    // started: the link has room for a lesson that follows. False after a stop, `stop` included.
    bool waitUntilAllStarted(size_t client, std::stop_token stop);
    // Ends `client`'s transfers; its readers, now and later, get a failure, and its bytes go.
    void endClient(size_t client);
    // The bytes `client`'s transfers brought so far.
    std::uint64_t fetched(size_t client) const;
    size_t size(size_t playlist) const;
    // The address a segment is fetched from; empty for no such segment.
    std::string url(SegmentId segment) const;
    // Why the segment's server is handed back to the transcoder (see HostPolicy::Reach); nullptr
    // while it is not, or for no such segment.
    const char* handedBackWhy(SegmentId segment) const;
    // Whether any server is.
    bool handsBackAny() const { return handsBackAny_; }
    // Waits until the segment's server has answered it (its first bytes, or a failure) or is
    // handed back, at most for `most`.
    void waitForAnswer(SegmentId segment, std::chrono::milliseconds most);
    // Waits until the segment has bytes after `offset`, has arrived whole or has failed. The
    // reader holds the segment from now until it releases it; the bytes before `offset` go.
    SegmentPiece read(SegmentId segment, size_t offset);
    // The reader has what it wanted of the segment; its bytes go, and a transfer still at it ends.
    void release(SegmentId segment);
    // Whether a reader of `client`'s waits for a segment of which nothing has come yet: the
    // transcoder is waiting for its server, not silent.
    bool readerWaits(size_t client) const;
    // The most transfers that ran at once so far.
    size_t mostAtOnce() const;
    // The most bytes held at once so far.
    std::uint64_t mostHeld() const;
    // What its transfers brought, and the rate they are held to; the prefetchers' other
    // requests count there too.
    TransferRate& rate() { return rate_; }
    // Ends every transfer; readers waiting now or later get a failure.
    void stop();

private:
    struct Segment;
    struct Playlist;
    struct Transfer;
    enum class Start
    {
        started, // or nothing to start
        hostFull, // not now: its host has all it may
        failed, // libcurl could not take it
    };

    void run();
    // Under the lock: starts what the readers, the limit and the budget allow; how long the
    // thread may then wait before a retry falls due.
    std::chrono::milliseconds startTransfers();
    // Starts the segment's requests that wait and are due; `waiting`: the segments that wait in
    // its playlist from it on (those beyond what could split it need not be counted);
    // `beyondLimit`: one request may start beyond the fetcher's limit.
    Start start(SegmentId id, std::chrono::milliseconds& wait, size_t waiting, bool beyondLimit);
    // Under the lock: how many segments wait in `playlist` within [from, end), at most `enough`.
    static size_t waitingIn(const Playlist& playlist, size_t from, size_t end, size_t enough);
    // Under the lock: an adaptive host's window is looked at; the changes it decided.
    std::vector<TransferChange> lookAtHosts();
    // Under the lock: the first of a playlist's segments from its reader on that waits to be
    // started; its size when none does.
    static size_t firstWaiting(Playlist& playlist);
    // Under the lock: why the server of `url` is handed back; nullptr while it is not.
    const char* handedBackWhy(const std::string& url) const;
    // Under the lock: the segment, or nullptr when its playlist has ended.
    Segment* segmentOf(SegmentId id);
    // Under the lock: ends the transfers of ended playlists.
    void dropEndedTransfers();
    // Under the lock: the paused transfers that may take bytes again, marked as going, in turns.
    std::vector<CURL*> resumable();
    // On the thread: how long until a transfer held back for the rate may go on; max for none.
    std::chrono::milliseconds rateWait() const;
    // Under the lock: whether `transfer` may take `bytes` more for its segment now.
    bool mayTake(const Segment& segment, const Transfer& transfer, std::uint64_t bytes) const;
    // Under the lock: the head of `transfer`'s answer has come; whether its bytes are wanted.
    bool readHead(Transfer& transfer, Segment& segment);
    // Under the lock: the segment cannot be had whole; `why` tells of a failure of this side's own;
    // with `handBack`, the transcoder is to fetch it itself.
    void failed(Segment& segment, int status, const char* why, bool handBack = false);
    // A change of the host's count, if a refusal brought one.
    std::optional<TransferChange> finishTransfer(CURL* easy, CURLcode result);
    static size_t receive(char* data, size_t size, size_t count, void* transfer);
    static int progress(void* transfer, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);
    static int narrowWindow(void* window, curl_socket_t socket, curlsocktype purpose);

    FetchSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable_any arrived_;
    size_t most_; // transfers at once in all
    std::vector<std::unique_ptr<Playlist>> playlists_;
    std::vector<std::shared_ptr<LessonCookies>> clients_; // emptied when a client ends
    std::vector<std::uint64_t> fetchedFor_; // by client
    std::map<std::string, HostPolicy> hosts_;
    std::atomic<bool> handsBackAny_ = false;
    std::minstd_rand jitter_ {std::random_device {}()};
    std::set<SegmentId> held_; // by readers
    std::uint64_t heldBytes_ = 0;
    std::uint64_t mostHeld_ = 0;
    size_t running_ = 0;
    size_t mostAtOnce_ = 0;
    bool ending_ = false;
    TransferRate rate_;
    // Under a rate, each connection's receive buffer: an eighth of a second's worth across all
    // transfers. Left to the kernel it grows to megabytes, which the server sends at once, so
    // that the line would see the rate only on average.
    int receiveWindow_;
    size_t rateTurn_ = 0; // which paused transfer goes first after the rate's wait
    web::CurlMultiHandle multi_;
    std::vector<std::unique_ptr<Transfer>> transfers_; // the thread's own
    std::thread thread_;
};

} // namespace mirevan::hls
