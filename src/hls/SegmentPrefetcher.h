#pragma once

#include "hls/HlsPlaylist.h"
#include "hls/Quality.h"
#include "hls/SegmentFetcher.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace mirevan::hls {

class LessonCookies;

struct PrefetchSettings
{
    size_t parallel = 8; // segment transfers at once
    std::uint64_t budget = 64 << 20; // bytes held ahead of the transcoder
    std::string userAgent; // the transcoder's own, so that servers see what they would see
    // The whole of a playlist, key or init section; a byte range gets a second more for each
    // 16 KiB of it, as a slow line would need.
    std::chrono::seconds resourceTimeLimit = hls::resourceTimeLimit;
    Quality quality = Quality::best;
    // How long a playlist with neither its type nor its end must stay the same (and three target
    // durations at the least) before its end is assumed: a live one may pause that long.
    std::chrono::milliseconds unchangedFor {std::chrono::seconds(30)};
    // Told what the prefetcher chose or left to the transcoder, and why.
    std::function<void(const std::string& note)> note {};
};

// Stands between the transcoder and one lesson's HLS playlist: serves it a rewritten copy of the
// playlist on 127.0.0.1, in which every segment, key, init section and variant points back here,
// and answers only connections of this program's own user (the address, random path included, is
// in the transcoder's command line for every local user to see). Segments are fetched a few at a
// time ahead of the transcoder, within a memory budget, and handed on as their bytes arrive; a
// variant's segments only once the transcoder reads that variant. Byte ranges and anything else
// are fetched when asked for and passed on unchanged. A segment that cannot be had is answered
// with its final status, so that the transcoder reports it as it would; one that breaks off once
// begun is counted, since the transcoder may not say so.
class SegmentPrefetcher
{
public:
    // Takes over `link` when it is an HTTP(S) playlist that could be fetched and read, and not a
    // live one (one marked VOD, or one that stays the same, is served with its end marked);
    // otherwise nothing, and the
    // transcoder gets the link as it is, so that it reports its failures in its own words (the
    // settings' note says why). `stop` ends the playlist's fetch and, later, every transfer. The
    // segments are fetched by `fetcher` when given, shared with other lessons (one budget, one set
    // of connections; its own settings hold), otherwise by a fetcher of this lesson's own.
    static std::unique_ptr<SegmentPrefetcher> takeOver(const std::string& link, const PrefetchSettings& settings,
        std::stop_token stop = {}, std::shared_ptr<SegmentFetcher> fetcher = {});

    SegmentPrefetcher(const SegmentPrefetcher&) = delete;
    SegmentPrefetcher& operator=(const SegmentPrefetcher&) = delete;
    // Ends the transfers and the server; nothing stays behind.
    ~SegmentPrefetcher();

    // What the transcoder opens instead of the link.
    const std::string& address() const { return address_; }
    // What the transcoder's environment needs to reach that address directly, whatever proxy
    // the environment names ("NAME=value" entries); the prefetcher's own transfers take that
    // proxy, as the transcoder alone would.
    static std::vector<std::string> transcoderEnvironment();
    // `text` (a line the transcoder printed) with the addresses it was served from put back to
    // the ones they stand for, so that its words name the server's playlists and segments.
    std::string withOriginalAddresses(std::string_view text) const;
    // The most segment transfers that ran at once.
    size_t mostAtOnce() const { return fetcher_->mostAtOnce(); }
    // Waits until the lesson's segments have all been started, so that the link has room for
    // another; false after a stop, `stop` included.
    bool waitUntilAllStarted(std::stop_token stop) { return fetcher_->waitUntilAllStarted(client_, std::move(stop)); }
    // A figure that changes while the transcoder's requests are being answered: the bytes of
    // segments handed over, and a count that grows while a request of its waits for its server.
    std::uint64_t activity() const;
    // The bytes fetched for this lesson so far: its segments', its playlists', keys' and the like.
    std::uint64_t fetched() const { return fetcher_->fetched(client_) + resourceBytes_; }
    // The segments the transcoder began to get that broke off for good: what it made of them
    // is not the whole lesson.
    size_t segmentsCutShort() const { return cutShort_; }
    // What the prefetcher could not fetch for want of an answer, and why (the first three): the
    // transcoder hears only "502 Bad Gateway" of it.
    std::vector<std::string> failures() const;
    // The discontinuities (EXT-X-DISCONTINUITY) of the media playlists served: where a sound
    // stream gives the transcoder input it reports as corrupt.
    size_t discontinuities() const;
    // The longest target duration of the media playlists served, once one is.
    std::optional<std::chrono::duration<double>> targetDuration() const;

private:
    struct Resource
    {
        enum class Kind
        {
            playlist, // a rewritten playlist, held
            variant, // a playlist fetched and rewritten when first asked for, then held
            passThrough, // fetched when asked for, passed on as it comes
        } kind;
        std::string url {};
        std::shared_ptr<const std::string> text {}; // a held playlist
        std::string original {}; // the address it stands for
    };

    SegmentPrefetcher(PrefetchSettings settings, std::stop_token stop, std::shared_ptr<SegmentFetcher> fetcher,
        std::shared_ptr<LessonCookies> cookies);
    void stopTransfers();
    bool startServing();
    // Registers the playlist's resources and segments; its rewritten text.
    std::string rewrite(HlsPlaylist playlist, bool fetchAhead);
    // The address of a new resource; under the lock.
    std::string addResource(Resource resource, std::string_view originalUrl);
    void answer(const httplib::Request& request, httplib::Response& response);
    void answerVariant(size_t id, const std::string& url, httplib::Response& response);
    void answerSegment(SegmentId segment, const std::string& path, httplib::Response& response);
    void passThrough(const httplib::Request& request, const std::string& url, httplib::Response& response);
    // `url` fetched for the lesson (its cookies, the batch's rate), its bytes counted as its own.
    HttpResource fetch(const std::string& url, const web::TransferLimits& limits, const std::string& range = {});
    // Answers with the status of `fetched` of `url`: the server's; stoppedStatus after a stop;
    // otherwise 502, since the server gave no answer, which may pass, and notes why.
    void passStatusOn(const std::string& url, const HttpResource& fetched, httplib::Response& response);
    void noteFailure(const std::string& url, std::string_view what);
    // `text` with what is left of this side's address put to the lesson's server.
    std::string withoutLoopback(std::string text) const;
    // Sends the transcoder to `url` itself, which this side could not get (`why`).
    void handBack(const std::string& url, std::string_view why, httplib::Response& response);
    // Notes, once for each cause, that the transcoder fetches what this side cannot.
    void noteHandedBack(const std::string& url, std::string_view why);
    // A playlist as it is served now: the segments of servers handed back to the transcoder
    // written as their own addresses, which it fetches on a connection it keeps, as alone,
    // rather than through a redirect and a new connection each. With `fetchedAhead`, once its
    // first segment's server has answered (or a moment has passed): the transcoder would wait
    // for that segment next anyway.
    std::shared_ptr<const std::string> served(std::shared_ptr<const std::string> text, bool fetchedAhead);
    web::TransferLimits resourceLimits(std::uint64_t bodyBytes, std::uint64_t rangeBytes = 0) const;
    // Only this program's own user is served.
    bool fromThisUser(const httplib::Request& request) const;

    PrefetchSettings settings_;
    std::stop_source ending_; // the caller's stop, or the end: every transfer goes
    std::string secret_;
    std::shared_ptr<LessonCookies> cookies_;
    std::atomic<bool> disguiseNoted_ = false;
    std::string origin_; // "scheme://host:port" of the lesson's playlist
    std::string base_; // "http://127.0.0.1:port/<secret>/"
    int port_ = 0;
    std::string address_;
    std::shared_ptr<SegmentFetcher> fetcher_;
    size_t client_;
    std::atomic<size_t> cutShort_ = 0;
    std::atomic<std::uint64_t> handedOver_ = 0; // bytes of segments
    std::atomic<std::uint64_t> resourceBytes_ = 0; // of what fetch() brought, the playlist too
    std::atomic<int> passingThrough_ = 0; // requests fetched when asked for, at work
    mutable std::atomic<std::uint64_t> waited_ = 0; // looks at activity() while the transcoder waited
    mutable std::mutex mutex_; // resources, failures, what the playlists said
    std::vector<Resource> resources_;
    std::vector<std::string> failures_;
    std::set<std::string> handedBack_; // the causes noted
    size_t discontinuities_ = 0;
    double targetDuration_ = 0; // seconds
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> listenEnded_ = false;
    // Last: made once what it stops exists, and gone before it goes.
    std::stop_callback<std::function<void()>> callerStop_;
};

} // namespace mirevan::hls
