#pragma once

#include "hls/HlsPlaylist.h"
#include "hls/SegmentFetcher.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace mirevan::hls {

struct PrefetchSettings
{
    size_t parallel = 8; // segment transfers at once
    std::string userAgent; // the transcoder's own, so that servers see what they would see
};

// Stands between the transcoder and one lesson's HLS playlist: serves it a rewritten copy of the
// playlist on 127.0.0.1, under a random path that no other local user can guess, in which every
// segment, key, init section and variant points back here. Segments are fetched a few at a time
// ahead of the transcoder and handed on as their bytes arrive; byte ranges and anything else are
// fetched when asked for and passed on unchanged. A segment that cannot be had is answered with
// its final status, so the transcoder reports it as it would.
class SegmentPrefetcher
{
public:
    // Takes over `link` when it is an HTTP(S) playlist that could be fetched and read, and not a
    // live one; otherwise nothing, and the transcoder gets the link as it is, so that it reports
    // its failures in its own words.
    static std::unique_ptr<SegmentPrefetcher> takeOver(const std::string& link, const PrefetchSettings& settings);

    SegmentPrefetcher(const SegmentPrefetcher&) = delete;
    SegmentPrefetcher& operator=(const SegmentPrefetcher&) = delete;
    // Ends the transfers and the server; nothing stays behind.
    ~SegmentPrefetcher();

    // What the transcoder opens instead of the link.
    const std::string& address() const { return address_; }
    // The most segment transfers that ran at once for any one playlist.
    size_t mostAtOnce() const;

private:
    struct Resource
    {
        enum class Kind
        {
            playlist, // a rewritten playlist, held
            variant, // a playlist fetched and rewritten when asked for
            segment, // from a fetcher
            passThrough, // fetched when asked for, passed on as it comes
        } kind;
        std::string url {};
        std::string text {}; // a held playlist
        size_t fetcher = 0;
        size_t index = 0;
    };

    explicit SegmentPrefetcher(PrefetchSettings settings);
    bool startServing();
    // Registers the playlist's resources; its rewritten text.
    std::string rewrite(const HlsPlaylist& playlist);
    // The address of a new resource; under the lock.
    std::string addResource(Resource resource, std::string_view originalUrl);
    void answer(const httplib::Request& request, httplib::Response& response);
    void answerSegment(SegmentFetcher& fetcher, size_t index, const std::string& url, httplib::Response& response);
    void passThrough(const httplib::Request& request, const std::string& url, httplib::Response& response);

    PrefetchSettings settings_;
    std::string secret_;
    std::string base_; // "http://127.0.0.1:port/<secret>/"
    std::string address_;
    mutable std::mutex mutex_; // resources and fetchers
    std::vector<Resource> resources_;
    std::vector<std::unique_ptr<SegmentFetcher>> fetchers_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

} // namespace mirevan::hls
