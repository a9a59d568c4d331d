#include "hls/SegmentPrefetcher.h"

#include "hls/HttpResource.h"
#include "support/RandomToken.h"
#include "support/TextRules.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace mirevan::hls {

namespace {

constexpr const char* playlistType = "application/vnd.apple.mpegurl";

// The last part of a URL's path, cut to plain characters: the transcoder and its log see a
// name like the original, extension included.
std::string fileNameOf(std::string_view url)
{
    url = url.substr(0, url.find_first_of("?#"));
    std::string name(url.substr(url.rfind('/') + 1));
    std::erase_if(name, [](unsigned char c) { return !(std::isalnum(c) || c == '.' || c == '-' || c == '_'); });
    return name.empty() ? "file" : name.substr(0, 64);
}

std::string segmentType(std::string_view name)
{
    if (name.ends_with(".ts"))
        return "video/mp2t";
    if (name.ends_with(".m4s") || name.ends_with(".mp4"))
        return "video/mp4";
    if (name.ends_with(".aac"))
        return "audio/aac";
    return "application/octet-stream";
}

bool isHttp(std::string_view link)
{
    return support::equalsIgnoringCase(link.substr(0, 7), "http://")
        || support::equalsIgnoringCase(link.substr(0, 8), "https://");
}

} // namespace

std::unique_ptr<SegmentPrefetcher> SegmentPrefetcher::takeOver(
    const std::string& link, const PrefetchSettings& settings)
{
    if (!isHttp(link))
        return nullptr;
    const HttpResource fetched = fetchResource(link, settings.userAgent);
    if (fetched.status < 200 || fetched.status >= 300)
        return nullptr;
    const std::optional<HlsPlaylist> playlist = parsePlaylist(fetched.body, fetched.finalUrl);
    // A live playlist grows while it is read: the transcoder reads it again itself.
    if (!playlist || (playlist->kind == PlaylistKind::media && !playlist->complete))
        return nullptr;

    std::unique_ptr<SegmentPrefetcher> prefetcher(new SegmentPrefetcher(settings));
    if (!prefetcher->startServing())
        return nullptr;
    std::string text = prefetcher->rewrite(*playlist);
    {
        std::lock_guard lock(prefetcher->mutex_);
        prefetcher->address_
            = prefetcher->addResource({.kind = Resource::Kind::playlist, .text = std::move(text)}, fetched.finalUrl);
    }
    return prefetcher;
}

SegmentPrefetcher::SegmentPrefetcher(PrefetchSettings settings)
    : settings_(std::move(settings))
    , secret_(support::randomHex(32))
    , server_(std::make_unique<httplib::Server>())
{ }

SegmentPrefetcher::~SegmentPrefetcher()
{
    // Readers waiting for segments give up first, so that the server can end its connections.
    {
        std::lock_guard lock(mutex_);
        for (const auto& fetcher : fetchers_)
            fetcher->stop();
    }
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

size_t SegmentPrefetcher::mostAtOnce() const
{
    std::lock_guard lock(mutex_);
    size_t most = 0;
    for (const auto& fetcher : fetchers_)
        most = std::max(most, fetcher->mostAtOnce());
    return most;
}

bool SegmentPrefetcher::startServing()
{
    server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
    // Chunks go out at once: Nagle's wait for an acknowledgement would hold every segment's
    // last chunk back.
    server_->set_tcp_nodelay(true);
    server_->Get(
        ".*", [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return false;
    base_ = "http://127.0.0.1:" + std::to_string(port) + "/" + secret_ + "/";
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the server runs would be lost.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

std::string SegmentPrefetcher::addResource(Resource resource, std::string_view originalUrl)
{
    resources_.push_back(std::move(resource));
    return base_ + std::to_string(resources_.size() - 1) + "/" + fileNameOf(originalUrl);
}

std::string SegmentPrefetcher::rewrite(const HlsPlaylist& playlist)
{
    std::vector<std::string> segmentUrls;
    for (const PlaylistUri& uri : playlist.uris) {
        if (uri.role == UriRole::segment && !uri.byteRange && !uri.resolved.empty())
            segmentUrls.push_back(uri.resolved);
    }
    std::lock_guard lock(mutex_);
    size_t fetcher = fetchers_.size();
    if (!segmentUrls.empty()) {
        fetchers_.push_back(std::make_unique<SegmentFetcher>(
            segmentUrls, FetchSettings {.parallel = settings_.parallel, .userAgent = settings_.userAgent}));
    }
    size_t segment = 0;
    return rewritePlaylist(playlist, [&](const PlaylistUri& uri) {
        if (uri.resolved.empty())
            return uri.written; // nothing this side could fetch either
        if (uri.role == UriRole::segment && !uri.byteRange)
            return addResource({.kind = Resource::Kind::segment, .fetcher = fetcher, .index = segment++}, uri.resolved);
        const bool playlistUri = uri.role == UriRole::variant || uri.role == UriRole::rendition;
        return addResource(
            {.kind = playlistUri ? Resource::Kind::variant : Resource::Kind::passThrough, .url = uri.resolved},
            uri.resolved);
    });
}

void SegmentPrefetcher::answer(const httplib::Request& request, httplib::Response& response)
{
    // "/<secret>/<resource>/<name>"; anything else is nobody's business.
    const std::string_view path = request.path;
    const std::string prefix = "/" + secret_ + "/";
    size_t id = 0;
    const bool named = path.starts_with(prefix) && [&] {
        const std::string_view rest = path.substr(prefix.size());
        return std::from_chars(rest.data(), rest.data() + rest.size(), id).ptr != rest.data();
    }();
    Resource resource;
    {
        std::lock_guard lock(mutex_);
        if (!named || id >= resources_.size()) {
            response.status = 404;
            return;
        }
        resource = resources_[id];
    }

    switch (resource.kind) {
    case Resource::Kind::playlist:
        response.set_content(resource.text, playlistType);
        return;
    case Resource::Kind::variant: {
        const HttpResource fetched = fetchResource(resource.url, settings_.userAgent);
        const auto playlist = fetched.status >= 200 && fetched.status < 300
            ? parsePlaylist(fetched.body, fetched.finalUrl)
            : std::nullopt;
        if (playlist && (playlist->kind == PlaylistKind::master || playlist->complete)) {
            response.set_content(rewrite(*playlist), playlistType);
            return;
        }
        // Not one this side understands: passed on as it is.
        response.status = fetched.status != 0 ? static_cast<int>(fetched.status) : 404;
        response.set_content(fetched.body, fetched.contentType.empty() ? playlistType : fetched.contentType);
        return;
    }
    case Resource::Kind::segment: {
        SegmentFetcher* fetcher = nullptr;
        {
            std::lock_guard lock(mutex_);
            fetcher = fetchers_[resource.fetcher].get();
        }
        answerSegment(*fetcher, resource.index, std::string(path), response);
        return;
    }
    case Resource::Kind::passThrough:
        passThrough(request, resource.url, response);
        return;
    }
}

void SegmentPrefetcher::passThrough(
    const httplib::Request& request, const std::string& url, httplib::Response& response)
{
    // The transcoder's own range, for a part of a file (EXT-X-BYTERANGE).
    std::string range = request.get_header_value("Range");
    if (range.starts_with("bytes="))
        range.erase(0, 6);
    if (range == "0-")
        range.clear();
    HttpResource fetched = fetchResource(url, settings_.userAgent, range);
    const std::string type = fetched.contentType.empty() ? "application/octet-stream" : fetched.contentType;
    // cpp-httplib answers a range itself, from the whole body or from a provider over the whole
    // length: the part is offered at its place in the whole, "bytes first-last/total".
    size_t first = 0;
    size_t total = 0;
    if (!range.empty() && fetched.status == 206
        && std::sscanf(fetched.contentRange.c_str(), "bytes %zu-%*u/%zu", &first, &total) == 2) {
        auto part = std::make_shared<std::string>(std::move(fetched.body));
        response.set_content_provider(
            total, type, [part, first](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset < first || offset - first + length > part->size())
                    return false;
                return sink.write(part->data() + (offset - first), length);
            });
        return;
    }
    if (fetched.status < 200 || fetched.status >= 300)
        response.status = fetched.status != 0 ? static_cast<int>(fetched.status) : 404;
    else if (!range.empty() && fetched.status == 206)
        fetched = fetchResource(url, settings_.userAgent); // a part of unknown whole: the whole
    response.set_content(fetched.body, type);
}

void SegmentPrefetcher::answerSegment(
    SegmentFetcher& fetcher, size_t index, const std::string& url, httplib::Response& response)
{
    // The status goes first, so it waits for the first bytes or the failure.
    SegmentPiece first = fetcher.read(index, 0);
    if (first.failedStatus != 0) {
        // Kept as failed: asked again, it fails again at once.
        response.status = first.failedStatus;
        response.set_content("", "text/plain");
        return;
    }
    struct Progress
    {
        SegmentPiece pending;
        size_t offset = 0;
    };
    auto progress = std::make_shared<Progress>(Progress {std::move(first)});
    response.set_chunked_content_provider(
        segmentType(url),
        [&fetcher, index, progress](size_t, httplib::DataSink& sink) {
            SegmentPiece piece = std::move(progress->pending);
            progress->pending = {};
            if (piece.bytes.empty() && !piece.finished)
                piece = fetcher.read(index, progress->offset);
            if (piece.failedStatus != 0)
                return false; // the connection ends short: the transcoder sees a broken segment
            if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size()))
                return false;
            progress->offset += piece.bytes.size();
            if (piece.finished)
                sink.done();
            return true;
        },
        [&fetcher, index](bool) { fetcher.release(index); });
}

} // namespace mirevan::hls
