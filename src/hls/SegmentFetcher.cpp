#include "hls/SegmentFetcher.h"

#include "hls/LessonCookies.h"
#include "hls/SegmentParts.h"
#include "support/TextRules.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace mirevan::hls {

namespace {

using Clock = std::chrono::steady_clock;

// The most a reader gets in one piece, so that it can pass bytes on while more arrive.
constexpr size_t largestPiece = 256 * 1024;
// What a segment a reader holds may always have waiting, budget or not: its reader never waits
// for other segments' bytes to go.
constexpr std::uint64_t readerAllowance = 1 << 20;
// What libcurl hands over at most in one call: what a paused transfer needs room for.
constexpr std::uint64_t largestCallback = 16 * 1024;

// Why a segment could not be had whole, where no libcurl code says it.
constexpr const char* changedWhileRead = "the segment changed on its server while it was being read";
constexpr const char* nothingSent = "the server sent nothing for it";
constexpr const char* noFirstByte = "the server sent no answer for minutes";
constexpr const char* stalled = "the server stopped sending";

// "scheme://host:port" of a URL: transfers to one server are counted together.
std::string hostOf(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, url.find_first_of("/?#", scheme + 3)));
}

// What the head of an answer that is in says of its bytes.
AnswerHead answerHead(CURL* easy, long status)
{
    const std::string encoding = responseHeader(easy, "Content-Encoding");
    AnswerHead head {.status = status,
        .etag = responseHeader(easy, "ETag"),
        .lastModified = responseHeader(easy, "Last-Modified"),
        .encoded = !encoding.empty() && !support::equalsIgnoringCase(encoding, "identity"),
        .takesNoRanges = support::equalsIgnoringCase(responseHeader(easy, "Accept-Ranges"), "none")};
    if (const std::string range = responseHeader(easy, "Content-Range"); !range.empty())
        head.range = parseContentRange(range);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        head.length = static_cast<std::uint64_t>(length);
    return head;
}

} // namespace

struct SegmentFetcher::Segment
{
    std::string url {};
    SegmentParts parts {};
    std::uint64_t readAt = 0; // where its reader is: that part may take bytes beyond the budget
    std::uint32_t generation = 0; // a transfer of an earlier one is no longer wanted
    std::int16_t failedStatus = 0;
    std::uint8_t refusals = 0; // "too many" answers, which spend no try
    std::uint16_t waited = 0; // seconds, after them
    bool held = false; // a reader has it
    bool released = false; // read and let go
    bool handedBack = false; // the transcoder fetches it itself
    const char* failedWhy = nullptr; // a failure of this side's own

    bool whole() const { return parts.state() == SegmentParts::State::whole; }
    bool hasFailed() const { return parts.state() == SegmentParts::State::failed; }
    bool waiting() const { return !released && parts.waiting(); }
};

struct SegmentFetcher::Playlist
{
    size_t client = 0;
    std::vector<Segment> segments {};
    bool ahead = true;
    std::optional<size_t> furthest {}; // the furthest segment a reader asked for
    // A reader asked for a segment past those the transcoder's probe reads: it reads this one.
    bool movedOn = false;
    size_t probed = 0;
    // No segment from the reader's on and before this one waits to be started: a long playlist
    // is not searched from its reader on at every start.
    size_t next = 0;
    bool ended = false; // its client has ended; its segments are gone
};

// One request of a segment's, from its start to its end.
struct SegmentFetcher::Transfer
{
    SegmentFetcher& fetcher;
    SegmentId id;
    SegmentParts::Ticket ticket;
    std::uint32_t generation;
    HostPolicy& host;
    HostPolicy::Reach reach; // the way it was made
    std::shared_ptr<LessonCookies> cookies; // outlives the handle that uses it
    web::CurlList headers {}; // likewise
    web::CurlEasy easy {};
    std::string range {};
    long status = 0; // read once the body starts
    SegmentParts::Head head = SegmentParts::Head::notBytes;
    bool headRead = false;
    bool brought = false; // its bytes were taken until it had all it was wanted for
    bool paused = false;
    bool heldForRate = false; // paused until the rate allows more
    bool heldForPart = false; // paused until another request's part has come or been dropped
    curl_off_t received = 0; // when last looked at
    bool answered = false; // its head had come, when last looked at
    Clock::time_point movedAt = Clock::now(); // it last received, or was paused
    const char* gaveUp = nullptr; // why it was ended for its silence
};

SegmentFetcher::SegmentFetcher(FetchSettings settings)
    : settings_(std::move(settings))
    , most_(settings_.adaptive ? mostTransfers : std::max<size_t>(1, settings_.parallel))
    , rate_(settings_.rateLimit)
    , receiveWindow_(static_cast<int>(std::clamp<std::uint64_t>(
          settings_.rateLimit / 8 / std::max<size_t>(1, settings_.parallel), 4 << 10, 4 << 20)))
    , multi_(curl_multi_init())
{
    settings_.parallel = std::max<size_t>(1, settings_.parallel);
    if (multi_)
        thread_ = std::thread([this] { run(); });
}

SegmentFetcher::~SegmentFetcher()
{
    stop();
    if (thread_.joinable())
        thread_.join();
}

size_t SegmentFetcher::addClient(std::shared_ptr<LessonCookies> cookies)
{
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(cookies));
    fetchedFor_.push_back(0);
    return clients_.size() - 1;
}

std::uint64_t SegmentFetcher::fetched(size_t client) const
{
    std::lock_guard lock(mutex_);
    return client < fetchedFor_.size() ? fetchedFor_[client] : 0;
}

size_t SegmentFetcher::addPlaylist(size_t client, std::vector<std::string> urls, bool ahead, size_t probed)
{
    auto playlist = std::make_unique<Playlist>();
    playlist->client = client;
    playlist->ahead = ahead;
    playlist->probed = probed;
    if (ahead && !urls.empty())
        playlist->furthest = 0; // the transcoder starts at the start, and takes a while to start

    playlist->segments.reserve(urls.size());
    for (std::string& url : urls)
        playlist->segments.push_back({.url = std::move(url)});
    std::lock_guard lock(mutex_);
    playlists_.push_back(std::move(playlist));
    if (multi_)
        curl_multi_wakeup(multi_.get()); // its first transfers start now
    return playlists_.size() - 1;
}

size_t SegmentFetcher::size(size_t playlist) const
{
    std::lock_guard lock(mutex_);
    return playlist < playlists_.size() ? playlists_[playlist]->segments.size() : 0;
}

std::string SegmentFetcher::url(SegmentId segment) const
{
    std::lock_guard lock(mutex_);
    if (segment.playlist >= playlists_.size() || segment.index >= playlists_[segment.playlist]->segments.size())
        return {};
    return playlists_[segment.playlist]->segments[segment.index].url;
}

void SegmentFetcher::waitForAnswer(SegmentId id, std::chrono::milliseconds most)
{
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, most, [&] {
        const Segment* segment = segmentOf(id);
        if (ending_ || segment == nullptr || segment->released || segment->parts.has(0) || segment->whole()
            || segment->hasFailed())
            return true;
        return handedBackWhy(segment->url) != nullptr;
    });
}

const char* SegmentFetcher::handedBackWhy(SegmentId segment) const
{
    std::lock_guard lock(mutex_);
    if (segment.playlist >= playlists_.size() || segment.index >= playlists_[segment.playlist]->segments.size())
        return nullptr;
    return handedBackWhy(playlists_[segment.playlist]->segments[segment.index].url);
}

const char* SegmentFetcher::handedBackWhy(const std::string& url) const
{
    const auto host = hosts_.find(hostOf(url));
    return host != hosts_.end() && host->second.reach() == HostPolicy::Reach::handedBack ? host->second.handedBackWhy()
                                                                                         : nullptr;
}

SegmentFetcher::Segment* SegmentFetcher::segmentOf(SegmentId id)
{
    if (id.playlist >= playlists_.size() || id.index >= playlists_[id.playlist]->segments.size())
        return nullptr;
    return &playlists_[id.playlist]->segments[id.index];
}

size_t SegmentFetcher::firstWaiting(Playlist& playlist)
{
    playlist.next = std::max(playlist.next, playlist.furthest.value_or(0));
    while (playlist.next < playlist.segments.size() && !playlist.segments[playlist.next].waiting())
        ++playlist.next;
    return playlist.next;
}

bool SegmentFetcher::waitUntilAllStarted(size_t client, std::stop_token stop)
{
    std::unique_lock lock(mutex_);
    const auto allStarted = [&] {
        bool fetching = false;
        for (const auto& playlist : playlists_) {
            if (playlist->client != client || playlist->ended || !playlist->furthest
                || !(playlist->ahead || playlist->movedOn))
                continue;
            fetching = true;
            if (firstWaiting(*playlist) < playlist->segments.size())
                return false;
        }
        return fetching;
    };
    const bool started = arrived_.wait(lock, stop, [&] { return ending_ || allStarted(); });
    return started && !ending_;
}

void SegmentFetcher::endClient(size_t client)
{
    {
        std::lock_guard lock(mutex_);
        if (client < clients_.size())
            clients_[client].reset();
        for (size_t number = 0; number < playlists_.size(); ++number) {
            Playlist& playlist = *playlists_[number];
            if (playlist.client != client || playlist.ended)
                continue;
            playlist.ended = true;
            for (const Segment& segment : playlist.segments)
                heldBytes_ -= segment.parts.held();
            std::vector<Segment>().swap(playlist.segments);
            held_.erase(held_.lower_bound({number, 0}), held_.lower_bound({number + 1, 0}));
        }
    }
    arrived_.notify_all();
    if (multi_)
        curl_multi_wakeup(multi_.get()); // its transfers end now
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

SegmentPiece SegmentFetcher::read(SegmentId id, size_t offset)
{
    std::unique_lock lock(mutex_);
    if (!multi_)
        return {.failedStatus = stoppedStatus};
    if (id.playlist < playlists_.size() && playlists_[id.playlist]->ended)
        return {.failedStatus = stoppedStatus};
    if (segmentOf(id) == nullptr)
        return {.failedStatus = 404};
    Playlist& playlist = *playlists_[id.playlist];
    Segment& segment = playlist.segments[id.index];
    if (segment.released || segment.parts.passed(offset)) {
        // Asked for again from before what is kept (a reader that went back): fetched anew.
        heldBytes_ -= segment.parts.held();
        segment = Segment {.url = std::move(segment.url), .generation = segment.generation + 1};
        playlist.next = std::min(playlist.next, id.index);
    }
    bool moved = !segment.held || segment.parts.partAt(offset) != segment.parts.partAt(segment.readAt);
    segment.held = true;
    segment.readAt = offset;
    held_.insert(id);
    if (!playlist.furthest || id.index > *playlist.furthest) {
        playlist.movedOn = playlist.movedOn || id.index >= playlist.probed;
        playlist.furthest = id.index;
        moved = true;
    }
    if (moved)
        curl_multi_wakeup(multi_.get());
    // An ended playlist's segments are gone: it is asked first.
    arrived_.wait(lock, [&] {
        return ending_ || playlist.ended || segment.parts.has(offset) || segment.whole() || segment.hasFailed();
    });
    if (playlist.ended)
        return {.failedStatus = stoppedStatus};
    if (segment.hasFailed()) {
        std::string reason = segment.failedWhy != nullptr ? segment.failedWhy : "";
        if (segment.refusals > 0 && (segment.failedStatus == 429 || segment.failedStatus == 503)) {
            reason = std::to_string(segment.failedStatus) + (segment.failedStatus == 429 ? " Too Many Requests" : "")
                + " after " + std::to_string(segment.refusals) + " waits, " + std::to_string(segment.waited)
                + " s in all";
        }
        return {
            .failedStatus = segment.failedStatus, .failedReason = std::move(reason), .handedBack = segment.handedBack};
    }
    if (ending_ && !segment.whole())
        return {.failedStatus = stoppedStatus};
    // What the reader has passed goes.
    if (const size_t passed = segment.parts.letGo(offset); passed > 0) {
        heldBytes_ -= passed;
        curl_multi_wakeup(multi_.get());
    }
    SegmentPiece piece {.bytes = segment.parts.piece(offset, largestPiece)};
    piece.finished = segment.whole() && offset + piece.bytes.size() >= segment.parts.size().value_or(0);
    return piece;
}

void SegmentFetcher::release(SegmentId id)
{
    std::lock_guard lock(mutex_);
    held_.erase(id);
    Segment* found = segmentOf(id);
    if (found == nullptr)
        return;
    Segment& segment = *found;
    segment.held = false;
    heldBytes_ -= segment.parts.letGo(std::numeric_limits<std::uint64_t>::max());
    if (!segment.hasFailed()) {
        segment.released = true;
        ++segment.generation; // a transfer still at it is not wanted
    }
    curl_multi_wakeup(multi_.get());
}

size_t SegmentFetcher::mostAtOnce() const
{
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
}

std::uint64_t SegmentFetcher::mostHeld() const
{
    std::lock_guard lock(mutex_);
    return mostHeld_;
}

bool SegmentFetcher::mayTake(const Segment& segment, const Transfer& transfer, std::uint64_t bytes) const
{
    if (heldBytes_ + bytes <= settings_.budget)
        return true;
    const auto part = segment.parts.partOf(transfer.ticket);
    const size_t readersPart = segment.parts.partAt(segment.readAt);
    return segment.held && part == readersPart && segment.parts.heldIn(readersPart) + bytes <= readerAllowance;
}

void SegmentFetcher::failed(Segment& segment, int status, const char* why, bool handBack)
{
    segment.parts.abandon();
    segment.failedStatus = static_cast<std::int16_t>(status);
    segment.failedWhy = why;
    segment.handedBack = handBack;
    ++segment.generation; // its other transfers are not wanted
}

bool SegmentFetcher::readerWaits(size_t client) const
{
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(held_, [&](const SegmentId& id) {
        const Playlist& playlist = *playlists_[id.playlist];
        if (playlist.client != client || playlist.ended)
            return false;
        const Segment& segment = playlist.segments[id.index];
        return !segment.parts.has(segment.readAt) && !segment.whole() && !segment.hasFailed();
    });
}

SegmentFetcher::Start SegmentFetcher::start(
    SegmentId id, std::chrono::milliseconds& wait, size_t waiting, bool beyondLimit)
{
    using namespace std::chrono;
    Playlist& playlist = *playlists_[id.playlist];
    Segment& segment = playlist.segments[id.index];
    if (!segment.waiting())
        return Start::started;
    const auto now = Clock::now();
    std::string hostName = hostOf(segment.url);
    HostPolicy& host = hosts_
                           .try_emplace(hostName, hostName,
                               settings_.adaptive ? std::optional(AdaptiveTransfers(settings_.parallel, mostTransfers))
                                                  : std::nullopt)
                           .first->second;
    // A server this side cannot reach: the transcoder reaches it its own way, without a try here.
    if (host.reach() == HostPolicy::Reach::handedBack) {
        failed(segment, 502, host.handedBackWhy(), true);
        arrived_.notify_all(); // its reader may be waiting already
        return Start::started;
    }
    // Fewer segments waiting than transfers: the transfers that would be left idle take parts of
    // a large segment, once its first answer tells its size.
    if (!segment.parts.begun() && host.takesParts()) {
        const size_t room = std::min(host.room(), most_);
        const size_t idle
            = std::min(host.room() - std::min(host.room(), host.running()), most_ - std::min(most_, running_));
        const size_t share = std::min(room / waiting, idle);
        if (share >= 2)
            segment.parts.planParts(share);
    }
    Clock::time_point due = Clock::time_point::max();
    Start outcome = Start::started;
    for (;;) {
        if (!host.hasRoom(now)) {
            outcome = Start::hostFull;
            break;
        }
        if (running_ >= most_ && !beyondLimit)
            break;
        const auto request = segment.parts.next(now, host.takesParts(), due);
        if (!request)
            break;
        beyondLimit = false;
        auto transfer = std::make_unique<Transfer>(Transfer {.fetcher = *this,
            .id = id,
            .ticket = request->ticket,
            .generation = segment.generation,
            .host = host,
            .reach = host.reach(),
            .cookies = playlist.client < clients_.size() ? clients_[playlist.client] : nullptr});
        CURL* easy = transfer->easy.get();
        if (easy != nullptr && !request->ifRange.empty())
            transfer->headers = transcoderHeaders(request->ifRange);
        if (easy != nullptr) {
            prepareTranscoderGet(easy, segment.url, settings_.userAgent, settings_.stallLimit, transfer->cookies.get(),
                request->ifRange.empty() ? nullptr : &transfer->headers, host.proxyRule());
            // Silence is judged here: a first byte may take longer than a stall.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &SegmentFetcher::progress);
            curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
            if (rate_.limit() > 0) {
                curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SegmentFetcher::narrowWindow);
                curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &receiveWindow_);
                // What a paused transfer holds is off the line already: no more than its window.
                curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, std::min<long>(receiveWindow_, largestCallback));
            }
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SegmentFetcher::receive);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
            // Every request asks for a range, as the transcoder does ("bytes=0-").
            transfer->range = std::to_string(request->from) + "-"
                + (request->last ? std::to_string(*request->last) : std::string());
            curl_easy_setopt(easy, CURLOPT_RANGE, transfer->range.c_str());
        }
        if (easy == nullptr || curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
            segment.parts.ended(request->ticket, SegmentParts::Ending::refused, now, settings_.attempts);
            return Start::failed;
        }
        host.started();
        mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        transfers_.push_back(std::move(transfer));
    }
    if (due != Clock::time_point::max())
        wait = std::min(wait, duration_cast<milliseconds>(due - now) + milliseconds(1));
    return outcome;
}

size_t SegmentFetcher::waitingIn(const Playlist& playlist, size_t from, size_t end, size_t enough)
{
    size_t waiting = 0;
    for (size_t index = from; index < end && waiting < enough; ++index)
        waiting += playlist.segments[index].waiting() ? 1 : 0;
    return waiting;
}

std::chrono::milliseconds SegmentFetcher::startTransfers()
{
    auto wait = std::chrono::milliseconds(1000);
    // What readers hold comes first, beyond the limit too: a reader waits for it, and the
    // transfers ahead may all be paused until it has read on.
    for (const SegmentId& id : held_) {
        if (start(id, wait, 1, true) == Start::failed)
            return wait;
    }
    // Then the segments next to each reader, so that no playlist a reader is in waits for
    // another's; then on as far as the budget allows, in the order the playlists came. Nothing
    // new starts while the budget is spent: it would only pause.
    for (const bool nearReaders : {true, false}) {
        for (size_t number = 0; number < playlists_.size(); ++number) {
            Playlist& playlist = *playlists_[number];
            const bool fetching = playlist.ahead || playlist.movedOn;
            if (!playlist.furthest || playlist.ended || (!nearReaders && !fetching))
                continue;
            const size_t window = !fetching ? 1 : nearReaders ? most_ : playlist.segments.size();
            const size_t end = std::min(playlist.segments.size(), *playlist.furthest + window);
            for (size_t index = firstWaiting(playlist);
                 index < end && running_ < most_ && heldBytes_ < settings_.budget; ++index) {
                if (!playlist.segments[index].waiting())
                    continue;
                // Only a playlist's last few segments are fetched in parts: a segment that
                // waits after them has a transfer of its own soon.
                const size_t waiting = fetching ? waitingIn(playlist, index, end, mostTransfers / 2) : mostTransfers;
                const Start started = start({number, index}, wait, std::max<size_t>(1, waiting), false);
                if (started == Start::failed)
                    return wait;
                if (started == Start::hostFull)
                    break; // its next segments are most likely on the same host
            }
        }
    }
    return wait;
}

std::vector<CURL*> SegmentFetcher::resumable()
{
    const bool rateSpent = rate_.untilAllowed() > TransferRate::Clock::duration::zero();
    std::vector<CURL*> going;
    for (const auto& transfer : transfers_) {
        const Segment* segment = segmentOf(transfer->id);
        if (!transfer->paused || segment == nullptr)
            continue;
        // One nobody wants any more is resumed to end.
        if (segment->generation == transfer->generation) {
            if (transfer->heldForPart ? segment->parts.blocked(transfer->ticket)
                                      : rateSpent || !mayTake(*segment, *transfer, largestCallback))
                continue;
        }
        transfer->paused = false;
        transfer->heldForRate = false;
        transfer->heldForPart = false;
        transfer->movedAt = Clock::now(); // a pause is no silence of its server's
        going.push_back(transfer->easy.get());
    }
    // The first to resume take what the rate allows: they take turns, so that none waits long
    // enough for its server to give up on it.
    if (!going.empty()) {
        std::rotate(
            going.begin(), going.begin() + static_cast<std::ptrdiff_t>(rateTurn_++ % going.size()), going.end());
    }
    return going;
}

std::chrono::milliseconds SegmentFetcher::rateWait() const
{
    const bool waiting = std::ranges::any_of(transfers_, [](const auto& transfer) { return transfer->heldForRate; });
    if (!waiting)
        return std::chrono::milliseconds::max();
    return std::chrono::ceil<std::chrono::milliseconds>(rate_.untilAllowed());
}

int SegmentFetcher::narrowWindow(void* window, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN)
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, window, sizeof(int));
    return CURL_SOCKOPT_OK;
}

bool SegmentFetcher::readHead(Transfer& transfer, Segment& segment)
{
    transfer.headRead = true;
    transfer.head = segment.parts.head(transfer.ticket, answerHead(transfer.easy.get(), transfer.status));
    if (segment.parts.rangesRefused())
        transfer.host.refusesParts();
    switch (transfer.head) {
    case SegmentParts::Head::take:
    case SegmentParts::Head::notBytes:
        return true;
    case SegmentParts::Head::changed:
        failed(segment, 502, changedWhileRead, true);
        break;
    case SegmentParts::Head::unwanted:
    case SegmentParts::Head::failedTry:
        break;
    }
    return false;
}

size_t SegmentFetcher::receive(char* data, size_t size, size_t count, void* context)
{
    Transfer& transfer = *static_cast<Transfer*>(context);
    SegmentFetcher& fetcher = transfer.fetcher;
    const std::string_view bytes(data, size * count);
    {
        std::lock_guard lock(fetcher.mutex_);
        Segment* segment = fetcher.segmentOf(transfer.id);
        if (segment == nullptr || segment->generation != transfer.generation)
            return 0; // nobody wants it any more: the transfer ends
        if (!transfer.headRead) {
            curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
            const bool wanted = fetcher.readHead(transfer, *segment);
            fetcher.arrived_.notify_all();
            if (segment->waiting()) {
                // Its parts start now.
                Playlist& playlist = *fetcher.playlists_[transfer.id.playlist];
                playlist.next = std::min(playlist.next, transfer.id.index);
                curl_multi_wakeup(fetcher.multi_.get());
            }
            if (!wanted)
                return 0;
        }
        // The body of an error answer is not the segment.
        const size_t client = fetcher.playlists_[transfer.id.playlist]->client;
        if (transfer.head == SegmentParts::Head::notBytes) {
            fetcher.rate_.count(bytes.size());
            fetcher.fetchedFor_[client] += bytes.size();
            return bytes.size();
        }
        const SegmentParts::Taken placed = segment->parts.place(transfer.ticket, bytes.size());
        transfer.heldForRate = fetcher.rate_.untilAllowed() > TransferRate::Clock::duration::zero();
        if (!placed.pause && !placed.end
            && (transfer.heldForRate || !fetcher.mayTake(*segment, transfer, placed.kept))) {
            transfer.paused = true;
            return CURL_WRITEFUNC_PAUSE; // handed over again once the rate and the budget allow
        }
        const SegmentParts::Taken taken = segment->parts.take(transfer.ticket, bytes);
        if (taken.pause) {
            transfer.paused = true;
            transfer.heldForPart = true;
            transfer.heldForRate = false;
            return CURL_WRITEFUNC_PAUSE; // until the part in its way has come, or is left to it
        }
        fetcher.rate_.count(bytes.size());
        fetcher.fetchedFor_[client] += bytes.size();
        fetcher.heldBytes_ += taken.kept;
        fetcher.mostHeld_ = std::max(fetcher.mostHeld_, fetcher.heldBytes_);
        transfer.host.received(taken.kept);
        if (taken.end || segment->whole())
            transfer.brought = true;
        if (taken.end) {
            fetcher.arrived_.notify_all();
            return 0; // it has brought all it is wanted for
        }
    }
    fetcher.arrived_.notify_all();
    return bytes.size();
}

int SegmentFetcher::progress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    // On the fetcher's thread, as everything that touches a transfer's own state.
    Transfer& transfer = *static_cast<Transfer*>(context);
    const auto now = Clock::now();
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // The stall limit counts from the head's arrival, however late it came.
    if (received != transfer.received || transfer.paused || (status != 0) != transfer.answered) {
        transfer.received = received;
        transfer.answered = status != 0;
        transfer.movedAt = now;
        return 0;
    }
    const auto& settings = transfer.fetcher.settings_;
    if (now - transfer.movedAt < (status == 0 ? settings.firstByteLimit : settings.stallLimit))
        return 0;
    transfer.gaveUp = status == 0 ? noFirstByte : stalled;
    return 1;
}

std::optional<TransferChange> SegmentFetcher::finishTransfer(CURL* easy, CURLcode result)
{
    const auto found = std::find_if(
        transfers_.begin(), transfers_.end(), [&](const auto& transfer) { return transfer->easy.get() == easy; });
    if (found == transfers_.end())
        return std::nullopt;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const auto retryAfter = retryAfterOf(easy);
    curl_multi_remove_handle(multi_.get(), easy);
    const std::unique_ptr<Transfer> transfer = std::move(*found);
    transfers_.erase(found);
    std::optional<TransferChange> change;
    {
        std::lock_guard lock(mutex_);
        --running_;
        HostPolicy& host = transfer->host;
        const size_t atOnce = host.ended();
        Segment* found = segmentOf(transfer->id);
        if (found == nullptr || found->generation != transfer->generation)
            return std::nullopt;
        Segment& segment = *found;
        Playlist& playlist = *playlists_[transfer->id.playlist];
        const auto now = Clock::now();
        // An answer without a body reaches no head until now.
        if (!transfer->headRead && result == CURLE_OK && status > 0) {
            transfer->status = status;
            readHead(*transfer, segment);
        }
        using Ending = SegmentParts::Ending;
        Ending ending = Ending::broken;
        auto again = now + settings_.backoff * (1 << std::clamp(segment.parts.tries(transfer->ticket) - 1, 0, 8));
        // "Too many": a 429, or a 503 while others ran, means later, and fewer at once when others
        // ran; neither is a fault of the segment's, and waiting helps as long as it is bounded.
        const bool crowded = status == 503 && atOnce > 1;
        const bool tooMany = status == 429 || crowded;
        const bool tookBytes = transfer->head == SegmentParts::Head::take;
        const char* why = result == CURLE_ABORTED_BY_CALLBACK && transfer->gaveUp != nullptr
            ? transfer->gaveUp
            : curl_easy_strerror(result);
        if (transfer->brought || (tookBytes && result == CURLE_OK)) {
            ending = Ending::clean;
            host.finished();
        } else if (result != CURLE_OK && !tookBytes && isUnreachable(result)) {
            // Not reached this way: the next way at once, for every segment of the server; a
            // refused connection or handshake only once it has spent the segment's tries.
            const bool lasting = result != CURLE_COULDNT_CONNECT && result != CURLE_SSL_CONNECT_ERROR;
            if (lasting || segment.parts.tries(transfer->ticket) >= settings_.attempts) {
                if (host.unreachable(transfer->reach, why, libcurlMayChooseOtherwise())
                    == HostPolicy::Reach::handedBack) {
                    handsBackAny_ = true;
                    failed(segment, 502, host.handedBackWhy(), true);
                } else {
                    ending = Ending::refused; // tried the new way now, without spending a try
                    again = now;
                }
            }
        } else if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
            failed(segment, 502, why, true); // an address libcurl will not take: the transcoder may
        } else if (tookBytes || transfer->head == SegmentParts::Head::failedTry || result != CURLE_OK) {
            ending = Ending::broken;
        } else if (tooMany && segment.refusals < mostTooManyWaits
            && std::chrono::seconds(segment.waited) < longestTooManyWaiting) {
            ++segment.refusals;
            ending = Ending::refused;
            if (atOnce > 1)
                change = host.refused(now, atOnce, static_cast<int>(status));
            // Jitter, so that the transfers held back do not all come again at once; a crowded
            // server that says nothing is asked again soon, by fewer.
            const auto told = retryAfter.value_or(std::chrono::seconds(0));
            const auto jitter = told > std::chrono::seconds(0)
                ? Clock::duration(0)
                : Clock::duration(std::chrono::milliseconds(jitter_() % 250));
            const Clock::duration wait = jitter
                + (crowded && told == std::chrono::seconds(0) ? Clock::duration(settings_.backoff)
                                                              : Clock::duration(tooManyWait(segment.refusals, told)));
            segment.waited
                = static_cast<std::uint16_t>(segment.waited + std::chrono::ceil<std::chrono::seconds>(wait).count());
            again = now + wait;
        } else if (status >= 500) {
            ending = Ending::broken;
        } else if (transfer->head == SegmentParts::Head::notBytes) {
            ending = Ending::final;
        }
        const auto state = segment.parts.ended(transfer->ticket, ending, again, settings_.attempts);
        if (segment.parts.rangesRefused())
            host.refusesParts();
        if (state == SegmentParts::State::failed && segment.failedStatus == 0) {
            // An origin's refusal (4xx) or an empty answer is what the transcoder alone would get:
            // passed on. Whatever else failed here, it fetches itself.
            const bool answered = result == CURLE_OK && (status < 200 || status >= 300);
            const bool refusal = answered && status >= 400 && status < 500;
            const bool empty = result == CURLE_OK && !answered;
            failed(segment, answered ? static_cast<int>(status) : 502,
                answered    ? nullptr
                    : empty ? nothingSent
                            : why,
                !refusal && !empty);
        }
        if (segment.waiting())
            playlist.next = std::min(playlist.next, transfer->id.index);
    }
    arrived_.notify_all();
    return change;
}

void SegmentFetcher::dropEndedTransfers()
{
    std::erase_if(transfers_, [this](const std::unique_ptr<Transfer>& transfer) {
        if (!playlists_[transfer->id.playlist]->ended)
            return false;
        curl_multi_remove_handle(multi_.get(), transfer->easy.get());
        --running_;
        transfer->host.ended();
        return true;
    });
}

std::vector<TransferChange> SegmentFetcher::lookAtHosts()
{
    std::vector<TransferChange> changes;
    if (!settings_.adaptive)
        return changes;
    const auto now = Clock::now();
    for (auto& [name, host] : hosts_) {
        const HostPolicy* const self = &host;
        const auto paused = std::ranges::count_if(
            transfers_, [self](const auto& transfer) { return &transfer->host == self && transfer->paused; });
        if (auto change = host.look(now, host.running() - static_cast<size_t>(paused), most_))
            changes.push_back(std::move(*change));
    }
    return changes;
}

void SegmentFetcher::run()
{
    std::unique_lock lock(mutex_);
    std::vector<TransferChange> changes;
    while (!ending_) {
        dropEndedTransfers();
        auto wait = startTransfers();
        std::vector<TransferChange> looked = lookAtHosts();
        if (!looked.empty())
            wait = startTransfers(); // a count that grew has room now
        changes.insert(changes.end(), looked.begin(), looked.end());
        const std::vector<CURL*> going = resumable();
        lock.unlock();
        if (settings_.onTransfers) {
            for (const TransferChange& change : changes)
                settings_.onTransfers(change);
        }
        changes.clear();
        // Resuming hands a held piece over at once, through receive(), which takes the lock.
        for (CURL* easy : going)
            curl_easy_pause(easy, CURLPAUSE_CONT);
        int active = 0;
        curl_multi_perform(multi_.get(), &active);
        bool finished = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                if (auto change = finishTransfer(message->easy_handle, message->data.result))
                    changes.push_back(std::move(*change));
                finished = true;
            }
        }
        // After an end the next transfer starts at once; otherwise wait for traffic, a reader,
        // a retry or the rate.
        if (!finished) {
            const auto timeout = std::min(wait, rateWait());
            curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(timeout.count()), nullptr);
        }
        lock.lock();
    }
    lock.unlock();
    for (const auto& transfer : transfers_)
        curl_multi_remove_handle(multi_.get(), transfer->easy.get());
    transfers_.clear();
}

} // namespace mirevan::hls
