#include "hls/SegmentPrefetcher.h"

#include "hls/HttpResource.h"
#include "hls/LessonCookies.h"
#include "hls/LoopbackPeer.h"
#include "hls/MediaBehindPicture.h"
#include "hls/ServedNames.h"
#include "support/Environment.h"
#include "support/RandomToken.h"
#include "support/TextRules.h"
#include "support/Waiter.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace mirevan::hls {

namespace {

constexpr const char* playlistType = "application/vnd.apple.mpegurl";
// How long an answer may wait for the transcoder to read on. It opens the next segment while it
// reads the one before and leaves it unread until then, as long as that one takes to arrive: a
// limit of its own would cut the next segment short on a slow line, which the transcoder takes
// for the segment's end. A day stands for none; the server goes with the lesson anyway.
constexpr std::chrono::hours readerPatience {24};
// Tries of a key, init section or byte range, and the wait before the second (doubled after).
constexpr int resourceAttempts = 3;
constexpr std::chrono::milliseconds resourceBackoff {250};
// How far into every variant of a master playlist the transcoder reads before it keeps one.
constexpr double probeSeconds = 5;
// The longest a playlist's answer waits for its first segment's server: one slower (a cold cache)
// still gets its segments handed back one redirect at a time when it must be.
constexpr std::chrono::seconds firstAnswerWait {2};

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

// A playlist that cannot change though its end is not marked (EXT-X-PLAYLIST-TYPE:VOD) gets the
// mark, so that the transcoder does not reload it for ever.
void markEnd(const HlsPlaylist& playlist, std::string& text)
{
    if (playlist.kind != PlaylistKind::media || playlist.complete)
        return;
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += "#EXT-X-ENDLIST\n";
}

// Whether a media playlist that says neither that it has ended nor what it is stays the same,
// reloaded every target duration, for the settings' while and three target durations at the
// least: then it will not grow either, and the transcoder would reload it for ever. A live one
// that only pauses (a late encoder, a slow origin) grows again within that while.
bool staysTheSame(const std::string& url, const HlsPlaylist& playlist, const PrefetchSettings& settings,
    std::stop_token stop, LessonCookies* cookies, TransferRate* rate)
{
    if (playlist.type != PlaylistType::unspecified || playlist.targetDuration <= 0 || playlist.targetDuration > 30)
        return false;
    const auto interval = std::chrono::milliseconds(static_cast<int>(playlist.targetDuration * 1000));
    const auto quiet = std::max<std::chrono::steady_clock::duration>(settings.unchangedFor, 3 * interval);
    const auto began = std::chrono::steady_clock::now();
    for (int reload = 0; reload < 3 || std::chrono::steady_clock::now() - began < quiet; ++reload) {
        if (!support::waitUnlessStopped(interval, stop))
            return false;
        HttpResource again = fetchResource(url, settings.userAgent,
            {.total = settings.resourceTimeLimit, .bodyBytes = largestPlaylist, .stop = stop}, {}, cookies, rate);
        const auto reread = again.status >= 200 && again.status < 300
            ? parsePlaylist(std::move(again.body), again.finalUrl)
            : std::nullopt;
        if (!reread || reread->text != playlist.text)
            return false;
    }
    return true;
}

// Whether the prefetcher can stand for a playlist: a master, or a media playlist that will not
// grow. A live one grows while it is read: the transcoder reads it again itself.
bool isFixed(const HlsPlaylist& playlist)
{
    return playlist.kind == PlaylistKind::master || playlist.complete || playlist.type == PlaylistType::vod;
}

bool isHttp(std::string_view link)
{
    return support::equalsIgnoringCase(link.substr(0, 7), "http://")
        || support::equalsIgnoringCase(link.substr(0, 8), "https://");
}

// The first and last byte of a range request's "bytes=first-last"; nullopt for any other form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> closedRange(std::string_view range)
{
    const auto first = support::takeDecimal(range);
    if (!first || !range.starts_with('-'))
        return std::nullopt;
    range.remove_prefix(1);
    const auto last = support::takeDecimal(range);
    if (!last || !range.empty() || *last < *first)
        return std::nullopt;
    return std::pair {*first, *last};
}

// Counts one request at work for as long as it lives.
class AtWork
{
public:
    explicit AtWork(std::atomic<int>& count)
        : count_(count)
    {
        ++count_;
    }
    AtWork(const AtWork&) = delete;
    AtWork& operator=(const AtWork&) = delete;
    ~AtWork() { --count_; }

private:
    std::atomic<int>& count_;
};

// A held playlist, sent from where it is held: a long one is not copied for each answer.
void sendPlaylist(std::shared_ptr<const std::string> text, httplib::Response& response)
{
    const size_t size = text->size();
    response.set_content_provider(
        size, playlistType, [text = std::move(text)](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(text->data() + offset, length);
        });
}

// The master playlist as the transcoder is to read it: as it stands, of which the transcoder keeps
// the variant of highest resolution, or with only the variant of least bandwidth left.
HlsPlaylist chooseVariant(HlsPlaylist master, const std::string& url, const PrefetchSettings& settings)
{
    const std::vector<VariantStream> variants = variantStreams(master.text);
    if (variants.size() < 2)
        return master;
    const auto pixels = [](const VariantStream& variant) {
        return std::pair {
            static_cast<std::uint64_t>(variant.width) * static_cast<std::uint64_t>(variant.height), variant.bandwidth};
    };
    const auto lowest = std::ranges::min_element(variants, {}, &VariantStream::bandwidth);
    // The first of the highest, as the transcoder takes it.
    const auto best
        = std::ranges::max_element(variants, [&](const auto& a, const auto& b) { return pixels(a) < pixels(b); });
    const std::string count = " of " + std::to_string(variants.size()) + " variants";
    if (settings.quality == Quality::best) {
        if (settings.note)
            settings.note("the transcoder keeps " + best->description() + count);
        return master;
    }
    if (settings.note)
        settings.note("only " + lowest->description() + count + " is fetched (the lowest)");
    return parsePlaylist(withVariantOnly(master.text, static_cast<size_t>(lowest - variants.begin())), url)
        .value_or(std::move(master));
}

} // namespace

std::unique_ptr<SegmentPrefetcher> SegmentPrefetcher::takeOver(const std::string& link,
    const PrefetchSettings& settings, std::stop_token stop, std::shared_ptr<SegmentFetcher> fetcher)
{
    const auto declined = [&](const std::string& why) {
        if (settings.note && !stop.stop_requested())
            settings.note("left to the transcoder: " + why);
        return nullptr;
    };
    if (!isHttp(link))
        return declined("not an http(s) link");
    // What the playlist's answer sets goes with the lesson's later requests.
    auto cookies = std::make_shared<LessonCookies>();
    TransferRate* rate = fetcher ? &fetcher->rate() : nullptr;
    HttpResource fetched = fetchResource(link, settings.userAgent,
        {.total = settings.resourceTimeLimit, .bodyBytes = largestPlaylist, .stop = stop}, {}, cookies.get(), rate);
    if (fetched.status == 0)
        return declined(std::string("the playlist could not be fetched: ") + curl_easy_strerror(fetched.error));
    if (fetched.status < 200 || fetched.status >= 300)
        return declined("the playlist's server answered " + std::to_string(fetched.status));
    const std::uint64_t playlistBytes = fetched.body.size();
    std::optional<HlsPlaylist> playlist = parsePlaylist(std::move(fetched.body), fetched.finalUrl);
    if (!playlist)
        return declined("the answer is no playlist");
    if (!isFixed(*playlist) && !staysTheSame(link, *playlist, settings, stop, cookies.get(), rate))
        return declined("a live playlist, which grows while it is read");
    if (!isFixed(*playlist) && settings.note) {
        settings.note("a playlist with neither its type nor its end stayed the same for "
            + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.unchangedFor).count())
            + " s: its end is assumed");
    }
    if (!isFixed(*playlist))
        playlist->type = PlaylistType::vod; // as good as one
    if (playlist->kind == PlaylistKind::master)
        playlist = chooseVariant(std::move(*playlist), fetched.finalUrl, settings);

    std::unique_ptr<SegmentPrefetcher> prefetcher(
        new SegmentPrefetcher(settings, std::move(stop), std::move(fetcher), std::move(cookies)));
    prefetcher->origin_ = fetched.finalUrl.substr(0, fetched.finalUrl.find('/', fetched.finalUrl.find("://") + 3));
    prefetcher->resourceBytes_ = playlistBytes;
    if (!prefetcher->startServing())
        return declined("no port of 127.0.0.1 to serve it on");
    // Without a way to tell whose a connection is, nobody could be served.
    if (!canTellLoopbackPeers(prefetcher->port_))
        return declined("the system does not tell whose a connection to 127.0.0.1 is");
    std::string text = prefetcher->rewrite(std::move(*playlist), true);
    std::lock_guard lock(prefetcher->mutex_);
    prefetcher->address_ = prefetcher->addResource(
        {.kind = Resource::Kind::playlist, .text = std::make_shared<const std::string>(std::move(text))},
        fetched.finalUrl);
    return prefetcher;
}

SegmentPrefetcher::SegmentPrefetcher(PrefetchSettings settings, std::stop_token stop,
    std::shared_ptr<SegmentFetcher> fetcher, std::shared_ptr<LessonCookies> cookies)
    : settings_(std::move(settings))
    , secret_(support::randomHex(32))
    , cookies_(std::move(cookies))
    , fetcher_(fetcher ? std::move(fetcher)
                       : std::make_shared<SegmentFetcher>(FetchSettings {.parallel = settings_.parallel,
                           .budget = settings_.budget,
                           .userAgent = settings_.userAgent,
                           .onTransfers =
                               [note = settings_.note](const TransferChange& change) {
                                   if (note)
                                       note(transferChangeText(change));
                               }}))
    , client_(fetcher_->addClient(cookies_))
    , server_(std::make_unique<httplib::Server>())
    , callerStop_(std::move(stop), [this] { stopTransfers(); })
{ }

SegmentPrefetcher::~SegmentPrefetcher()
{
    // Transfers and readers give up first, so that the server's threads can end.
    stopTransfers();
    if (thread_.joinable()) {
        // A stop() before the server runs would be lost.
        while (!server_->is_running() && !listenEnded_)
            std::this_thread::yield();
        server_->stop();
        thread_.join();
    }
}

void SegmentPrefetcher::passStatusOn(const std::string& url, const HttpResource& fetched, httplib::Response& response)
{
    if (fetched.status != 0) {
        response.status = static_cast<int>(fetched.status);
        return;
    }
    // No answer of the server's to pass on: a gateway's.
    response.status = ending_.stop_requested() ? stoppedStatus : 502;
    if (!ending_.stop_requested())
        noteFailure(url, curl_easy_strerror(fetched.error));
}

void SegmentPrefetcher::noteFailure(const std::string& url, std::string_view what)
{
    std::string failure = url + ": " + std::string(what);
    std::lock_guard lock(mutex_);
    if (failures_.size() < 3 && std::ranges::find(failures_, failure) == failures_.end())
        failures_.push_back(std::move(failure)); // the transcoder may ask again
}

size_t SegmentPrefetcher::discontinuities() const
{
    std::lock_guard lock(mutex_);
    return discontinuities_;
}

std::optional<std::chrono::duration<double>> SegmentPrefetcher::targetDuration() const
{
    std::lock_guard lock(mutex_);
    if (targetDuration_ <= 0)
        return std::nullopt;
    return std::chrono::duration<double>(targetDuration_);
}

std::vector<std::string> SegmentPrefetcher::failures() const
{
    std::lock_guard lock(mutex_);
    return failures_;
}

namespace {

// An address the transcoder may be sent to as it stands: absolute, http(s), no line breaks or
// other control characters (a tab only where `tab` allows it).
bool isAddressToHandBack(std::string_view url, bool tab)
{
    return isHttp(url) && std::ranges::none_of(url, [tab](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && !(tab && c == '\t')) || c == '\x7f';
    });
}

} // namespace

void SegmentPrefetcher::handBack(const std::string& url, std::string_view why, httplib::Response& response)
{
    // Only an address goes into the header (a tab is a header's own), nothing the transcoder
    // would take relative to this side.
    if (!isAddressToHandBack(url, true)) {
        response.status = 502;
        noteFailure(url, why);
        return;
    }
    noteHandedBack(url, why);
    // It fetches the original as it would alone: its proxy, its certificates, its patience.
    response.set_redirect(url, 302);
}

void SegmentPrefetcher::noteHandedBack(const std::string& url, std::string_view why)
{
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = handedBack_.emplace(why).second;
    }
    if (first) {
        noteFailure(url, std::string(why) + "; the transcoder fetches it itself");
        if (settings_.note)
            settings_.note("not fetched here (" + std::string(why) + "): the transcoder fetches " + url + " itself");
    }
}

std::shared_ptr<const std::string> SegmentPrefetcher::served(std::shared_ptr<const std::string> text, bool fetchedAhead)
{
    // A segment's line: "<base>s<playlist>-<segment>/<name>".
    const std::string segmentLine = base_ + "s";
    const auto segmentAt = [&](std::string_view line) -> std::optional<SegmentId> {
        line.remove_prefix(segmentLine.size());
        const auto playlist = support::takeDecimal(line);
        if (!playlist || !line.starts_with('-'))
            return std::nullopt;
        line.remove_prefix(1);
        const auto index = support::takeDecimal(line);
        return index ? std::optional(SegmentId {*playlist, *index}) : std::nullopt;
    };
    const auto lineAt = [&](size_t at) {
        return std::string_view(*text).substr(at, std::min(text->size(), text->find_first_of("\r\n", at)) - at);
    };
    if (const size_t first = text->find(segmentLine); fetchedAhead && first != std::string::npos) {
        if (const auto segment = segmentAt(lineAt(first)))
            fetcher_->waitForAnswer(*segment, firstAnswerWait);
    }
    if (!fetcher_->handsBackAny())
        return text;
    std::string rewritten;
    bool changed = false;
    size_t at = 0;
    for (size_t found = text->find(segmentLine); found != std::string::npos; found = text->find(segmentLine, at)) {
        const std::string_view line = lineAt(found);
        const size_t end = found + line.size();
        const auto segment = segmentAt(line);
        const char* why = segment ? fetcher_->handedBackWhy(*segment) : nullptr;
        const std::string url = why != nullptr ? fetcher_->url(*segment) : std::string();
        rewritten.append(*text, at, found - at);
        if (why != nullptr && isAddressToHandBack(url, false)) {
            noteHandedBack(url, why);
            rewritten += url;
            changed = true;
        } else {
            rewritten.append(*text, found, end - found);
        }
        at = end;
    }
    if (!changed)
        return text;
    rewritten.append(*text, at);
    return std::make_shared<const std::string>(std::move(rewritten));
}

void SegmentPrefetcher::stopTransfers()
{
    ending_.request_stop();
    fetcher_->endClient(client_);
}

bool SegmentPrefetcher::startServing()
{
    server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
    // Chunks go out at once: Nagle's wait for an acknowledgement would hold every segment's
    // last chunk back.
    server_->set_tcp_nodelay(true);
    server_->set_write_timeout(readerPatience);
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (fromThisUser(request))
            return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        return httplib::Server::HandlerResponse::Handled;
    });
    server_->Get(
        ".*", [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        return false;
    base_ = "http://127.0.0.1:" + std::to_string(port_) + "/" + secret_ + "/";
    // The socket listens already: the transcoder can be started at once.
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listenEnded_ = true;
    });
    return true;
}

bool SegmentPrefetcher::fromThisUser(const httplib::Request& request) const
{
    return loopbackPeerUser(port_, request.remote_port) == ::geteuid();
}

web::TransferLimits SegmentPrefetcher::resourceLimits(std::uint64_t bodyBytes, std::uint64_t rangeBytes) const
{
    return {.total = settings_.resourceTimeLimit + std::chrono::seconds(rangeBytes / web::slowLineBytesPerSecond),
        .bodyBytes = bodyBytes,
        .stop = ending_.get_token()};
}

std::string SegmentPrefetcher::addResource(Resource resource, std::string_view originalUrl)
{
    resource.original = originalUrl;
    resources_.push_back(std::move(resource));
    return base_ + "p" + std::to_string(resources_.size() - 1) + "/" + servedName(originalUrl);
}

std::string SegmentPrefetcher::rewrite(HlsPlaylist playlist, bool fetchAhead)
{
    // The segments' addresses go to the fetcher, not copied: a playlist may list a million.
    std::vector<std::string> segmentUrls;
    std::vector<bool> handedOver(playlist.uris.size());
    // The transcoder's probe reads every variant up to about five seconds in (its analysis
    // duration), two segments at the least; only a variant read past those is fetched ahead.
    size_t probed = 0;
    double start = 0;
    for (size_t i = 0; i < playlist.uris.size(); ++i) {
        PlaylistUri& uri = playlist.uris[i];
        handedOver[i] = uri.role == UriRole::segment && !uri.byteRange;
        if (!handedOver[i])
            continue;
        // One that cannot be read as an address fails as a segment, as it would the transcoder.
        segmentUrls.push_back(uri.resolved.empty() ? std::string(playlist.written(uri)) : std::move(uri.resolved));
        if (start <= probeSeconds || segmentUrls.size() <= 2)
            probed = segmentUrls.size();
        start += uri.duration;
    }
    const size_t segments = segmentUrls.size();
    const size_t number
        = segments == 0 ? 0 : fetcher_->addPlaylist(client_, std::move(segmentUrls), fetchAhead, probed);
    const std::string segmentBase = base_ + "s" + std::to_string(number) + "-";
    // Each segment's address is about this much longer than it was written.
    const size_t expectedLength = playlist.text.size() + segments * (segmentBase.size() + 8);
    size_t segment = 0;
    std::lock_guard lock(mutex_);
    if (playlist.kind == PlaylistKind::media) {
        discontinuities_ += playlist.discontinuities;
        targetDuration_ = std::max(targetDuration_, static_cast<double>(playlist.targetDuration));
    }
    std::string text = rewritePlaylist(
        playlist,
        [&](const PlaylistUri& uri, size_t index) {
            if (handedOver[index])
                return segmentBase + std::to_string(segment++) + "/" + servedSegmentName(playlist.written(uri));
            if (uri.resolved.empty())
                return std::string(playlist.written(uri)); // nothing this side could fetch either
            const bool playlistUri = uri.role == UriRole::variant || uri.role == UriRole::rendition;
            return addResource(
                {.kind = playlistUri ? Resource::Kind::variant : Resource::Kind::passThrough, .url = uri.resolved},
                uri.resolved);
        },
        expectedLength);
    markEnd(playlist, text);
    return text;
}

std::vector<std::string> SegmentPrefetcher::transcoderEnvironment()
{
    // The transcoder reads no_proxy alone, a list split by commas.
    const char* noProxy = support::environmentValue("no_proxy");
    return {"no_proxy=" + (noProxy != nullptr ? std::string(noProxy) + "," : "") + "127.0.0.1"};
}

std::string SegmentPrefetcher::withOriginalAddresses(std::string_view text) const
{
    std::string result;
    for (size_t at = 0;;) {
        const size_t found = text.find(base_, at);
        result += text.substr(at, found - at);
        if (found == std::string_view::npos)
            return withoutLoopback(std::move(result));
        // "p<resource>/<name>" or "s<playlist>-<segment>/<name>", up to a space, a quote or ":".
        const size_t end = std::min(text.size(), text.find_first_of(" '\":\t", found + base_.size()));
        std::string_view rest = text.substr(found + base_.size(), end - found - base_.size());
        std::string original;
        const char kind = rest.empty() ? '\0' : rest.front();
        rest.remove_prefix(rest.empty() ? 0 : 1);
        const auto first = support::takeDecimal(rest);
        if (kind == 's' && first && rest.starts_with('-')) {
            rest.remove_prefix(1);
            if (const auto index = support::takeDecimal(rest))
                original = fetcher_->url({*first, *index});
        } else if (kind == 'p' && first) {
            std::lock_guard lock(mutex_);
            if (*first < resources_.size())
                original = resources_[*first].original;
        }
        result += original.empty() ? text.substr(found, end - found) : std::string_view(original);
        at = end;
    }
}

std::string SegmentPrefetcher::withoutLoopback(std::string text) const
{
    // What is left of this side's address (cut short, or without its path) names the lesson's
    // server instead: the user never sees where the transcoder was served from.
    const std::string loopback = base_.substr(0, base_.find('/', 7));
    for (size_t at = 0; (at = text.find(loopback, at)) != std::string::npos; at += origin_.size()) {
        const size_t end = std::min(text.size(), text.find_first_of(" '\":\t", at + loopback.size()));
        text.replace(at, end - at, origin_);
    }
    return text;
}

void SegmentPrefetcher::answer(const httplib::Request& request, httplib::Response& response)
{
    // "/<secret>/p<resource>/<name>" or "/<secret>/s<playlist>-<segment>/<name>"; anything else
    // is nobody's business.
    const std::string prefix = "/" + secret_ + "/";
    std::string_view rest = request.path;
    if (!rest.starts_with(prefix) || rest.size() < prefix.size() + 2) {
        response.status = 404;
        return;
    }
    rest.remove_prefix(prefix.size());
    const char kind = rest.front();
    rest.remove_prefix(1);
    const auto first = support::takeDecimal(rest);
    if (kind == 's' && first && rest.starts_with('-')) {
        rest.remove_prefix(1);
        if (const auto index = support::takeDecimal(rest)) {
            answerSegment({*first, *index}, request.path, response);
            return;
        }
    }
    Resource resource;
    {
        std::lock_guard lock(mutex_);
        if (kind != 'p' || !first || *first >= resources_.size()) {
            response.status = 404;
            return;
        }
        resource = resources_[*first];
    }
    switch (resource.kind) {
    case Resource::Kind::playlist:
        sendPlaylist(served(resource.text, true), response);
        return;
    case Resource::Kind::variant:
        if (resource.text)
            sendPlaylist(served(resource.text, false), response);
        else
            answerVariant(*first, resource.url, response);
        return;
    case Resource::Kind::passThrough:
        passThrough(request, resource.url, response);
        return;
    }
}

HttpResource SegmentPrefetcher::fetch(
    const std::string& url, const web::TransferLimits& limits, const std::string& range)
{
    HttpResource fetched = fetchResource(url, settings_.userAgent, limits, range, cookies_.get(), &fetcher_->rate());
    resourceBytes_ += fetched.body.size();
    return fetched;
}

void SegmentPrefetcher::answerVariant(size_t id, const std::string& url, httplib::Response& response)
{
    const HttpResource fetched = fetch(url, resourceLimits(largestPlaylist));
    if (fetched.status == 0 && !ending_.stop_requested()) {
        handBack(url, curl_easy_strerror(fetched.error), response);
        return;
    }
    std::optional<HlsPlaylist> playlist
        = fetched.status >= 200 && fetched.status < 300 ? parsePlaylist(fetched.body, fetched.finalUrl) : std::nullopt;
    if (!playlist || !isFixed(*playlist)) {
        // Not one this side understands: passed on as it is.
        passStatusOn(url, fetched, response);
        response.set_content(fetched.body, fetched.contentType.empty() ? playlistType : fetched.contentType);
        return;
    }
    // Its segments are fetched ahead only once the transcoder reads on past the first: it looks
    // into every variant, but reads one.
    auto text = std::make_shared<const std::string>(rewrite(std::move(*playlist), false));
    std::lock_guard lock(mutex_);
    auto& held = resources_[id].text;
    if (!held)
        held = std::move(text); // asked twice at once: the first answer stays
    sendPlaylist(held, response);
}

std::uint64_t SegmentPrefetcher::activity() const
{
    if (passingThrough_ > 0 || fetcher_->readerWaits(client_))
        ++waited_;
    return handedOver_ + waited_;
}

void SegmentPrefetcher::passThrough(
    const httplib::Request& request, const std::string& url, httplib::Response& response)
{
    const AtWork counted(passingThrough_);
    // The transcoder's own range, for a part of a file (EXT-X-BYTERANGE).
    std::string range = request.get_header_value("Range");
    if (range.starts_with("bytes="))
        range.erase(0, 6);
    if (range == "0-")
        range.clear();
    const auto asked = closedRange(range);
    const std::uint64_t rangeBytes = asked ? asked->second - asked->first + 1 : 0;
    // Tried again as a segment is: a broken transfer, a 5xx, a part other than the one asked for;
    // and a refusal or an empty answer, which a key service may give once and the transcoder
    // would take for good.
    HttpResource fetched;
    std::optional<ContentRange> part;
    std::chrono::seconds waited {0};
    for (int attempt = 0, waits = 0; attempt < resourceAttempts && !ending_.stop_requested(); ++attempt) {
        fetched = fetch(url, resourceLimits(largestResource, rangeBytes), range);
        if (isCertificateFailure(fetched.error))
            break;
        // "Too many" is asked again later, when the server says or after a growing wait, without
        // spending a try.
        if (fetched.status == 429 && waits < mostTooManyWaits && waited < longestTooManyWaiting) {
            const auto wait = tooManyWait(++waits, fetched.retryAfter);
            waited += wait;
            support::waitUnlessStopped(wait, ending_.get_token());
            --attempt;
            continue;
        }
        part = fetched.status == 206 ? parseContentRange(fetched.contentRange) : std::nullopt;
        const bool wrongPart = fetched.status == 206
            && (!part
                || (asked
                    && (part->first != asked->first
                        || (part->last != asked->second && (part->total == 0 || part->last + 1 != part->total)))));
        if (wrongPart) {
            fetched = {.error = CURLE_RANGE_ERROR};
            part.reset();
        } else if (fetched.status >= 200 && fetched.status < 400 && !fetched.body.empty()) {
            break;
        }
        if (attempt + 1 < resourceAttempts)
            support::waitUnlessStopped(resourceBackoff * (1 << attempt), ending_.get_token());
    }
    // What this side could not get, the transcoder may: all but the origin's refusal.
    if ((fetched.status == 0 || fetched.status >= 500) && !ending_.stop_requested()) {
        handBack(url,
            fetched.status == 0 ? std::string(curl_easy_strerror(fetched.error))
                                : "the server answered " + std::to_string(fetched.status),
            response);
        return;
    }
    const std::string type = fetched.contentType.empty() ? "application/octet-stream" : fetched.contentType;
    // cpp-httplib answers a range itself, from the whole body or from a provider over the whole
    // length: the part is offered at its place in the whole, "bytes first-last/total".
    if (!range.empty() && part && part->total > 0) {
        auto bytes = std::make_shared<std::string>(std::move(fetched.body));
        const std::uint64_t first = part->first;
        response.set_content_provider(
            part->total, type, [bytes, first](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset < first || offset - first + length > bytes->size())
                    return false;
                return sink.write(bytes->data() + (offset - first), length);
            });
        return;
    }
    if (fetched.status < 200 || fetched.status >= 300)
        passStatusOn(url, fetched, response);
    else if (!range.empty() && fetched.status == 206) // a part of unknown whole: the whole
        fetched = fetch(url, resourceLimits(largestResource));
    response.set_content(fetched.body, type);
}

void SegmentPrefetcher::answerSegment(SegmentId segment, const std::string& path, httplib::Response& response)
{
    // The status goes first, so it waits for the first bytes or the failure; a picture's header
    // in front of the media, for as much as it takes to find where the media begins.
    SegmentPiece first = fetcher_->read(segment, 0);
    std::string head = std::move(first.bytes);
    bool finished = first.finished;
    const auto readUpTo = [&](size_t size) {
        while (head.size() < size && !finished && first.failedStatus == 0) {
            SegmentPiece more = fetcher_->read(segment, head.size());
            head += more.bytes;
            finished = more.finished;
            first.failedStatus = more.failedStatus;
            first.failedReason = std::move(more.failedReason);
        }
    };
    readUpTo(pictureSignatureLength);
    if (first.failedStatus == 0 && startsWithPicture(head))
        readUpTo(mediaSearchLength);
    if (first.failedStatus != 0) {
        // Kept as failed: asked again, it fails again at once.
        fetcher_->release(segment);
        if (first.handedBack) {
            handBack(fetcher_->url(segment),
                first.failedReason.empty() ? "the server answered " + std::to_string(first.failedStatus)
                                           : first.failedReason,
                response);
            return;
        }
        response.status = first.failedStatus;
        if (!first.failedReason.empty())
            noteFailure(fetcher_->url(segment), first.failedReason);
        response.set_content("", "text/plain");
        return;
    }
    struct Progress
    {
        std::string pending;
        bool finished = false;
        size_t offset = 0; // of the next byte to read
    };
    const size_t read = head.size();
    if (const auto media = startsWithPicture(head) ? mediaBehindPicture(head) : std::nullopt) {
        head.erase(0, *media);
        if (!disguiseNoted_.exchange(true) && settings_.note)
            settings_.note("segments hold their media behind a picture's header: served from where it begins");
    }
    auto progress = std::make_shared<Progress>(Progress {std::move(head), finished, read});
    response.set_chunked_content_provider(
        segmentType(path),
        [this, segment, progress](size_t, httplib::DataSink& sink) {
            std::string bytes = std::exchange(progress->pending, {});
            if (bytes.empty() && !progress->finished) {
                SegmentPiece piece = fetcher_->read(segment, progress->offset);
                if (piece.failedStatus != 0) {
                    // The connection ends short: the transcoder sees a broken segment, and may
                    // carry on without a word.
                    ++cutShort_;
                    if (!piece.failedReason.empty())
                        noteFailure(fetcher_->url(segment), piece.failedReason);
                    return false;
                }
                bytes = std::move(piece.bytes);
                progress->offset += bytes.size();
                progress->finished = piece.finished;
            }
            if (!bytes.empty() && !sink.write(bytes.data(), bytes.size()))
                return false;
            handedOver_ += bytes.size();
            if (progress->finished)
                sink.done();
            return true;
        },
        [this, segment](bool) { fetcher_->release(segment); });
}

} // namespace mirevan::hls
