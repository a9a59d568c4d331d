#include "hls/SegmentFetcher.h"

#include "hls/LessonCookies.h"
#include "support/TextRules.h"

#include <sys/socket.h>

#include <algorithm>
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
// "Too many" answers a segment may draw, a host's Retry-After honoured up to, and how long a
// host's lowered limit holds before one more transfer is tried again.
constexpr std::uint8_t mostRefusals = 30;
constexpr std::chrono::seconds longestRetryAfter {60};
constexpr std::chrono::seconds refusalMemory {30};

// "scheme://host:port" of a URL: transfers to one server are counted together.
std::string hostOf(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, url.find_first_of("/?#", scheme + 3)));
}

// Bytes as they arrived, in the pieces they came in: what is read goes from the front, and no
// large block is ever grown, copied or left to the allocator.
class ArrivedBytes
{
public:
    size_t size() const { return size_; }
    void append(std::string_view bytes)
    {
        pieces_.emplace_back(bytes);
        size_ += bytes.size();
    }
    // The first `count` bytes go.
    void drop(size_t count)
    {
        size_ -= count;
        for (count += skip_; count > 0 && first_ < pieces_.size() && count >= pieces_[first_].size(); ++first_)
            count -= std::exchange(pieces_[first_], {}).size();
        skip_ = count;
        if (first_ * 2 >= pieces_.size()) {
            pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(first_));
            first_ = 0;
        }
    }
    // The first `count` bytes at the most.
    std::string front(size_t count) const
    {
        std::string bytes;
        size_t from = skip_;
        for (size_t i = first_; i < pieces_.size() && bytes.size() < count; ++i) {
            bytes.append(pieces_[i], from, count - bytes.size());
            from = 0;
        }
        return bytes;
    }

private:
    std::vector<std::string> pieces_;
    size_t first_ = 0; // the pieces before it are gone
    size_t skip_ = 0; // bytes of the first piece that are gone
    size_t size_ = 0;
};

} // namespace

struct SegmentFetcher::Segment
{
    enum class State : std::uint8_t
    {
        waiting,
        fetching,
        done,
        failed,
        released, // read and let go
    };

    std::string url {};
    // What arrived from `base` on and has not gone; made with the first byte: of a long
    // playlist, few segments have any at a time.
    std::unique_ptr<ArrivedBytes> arrived {};
    std::uint64_t base = 0;
    Clock::time_point retryAt {};
    std::uint32_t generation = 0; // a transfer of an earlier one is no longer wanted
    std::int16_t failedStatus = 0;
    State state = State::waiting;
    std::uint8_t triesMade = 0;
    std::uint8_t refusals = 0; // "too many" answers, which spend no try
    std::uint8_t failedError = CURLE_OK; // a failure with no answer: libcurl's code
    bool held = false; // a reader has it
    // Came with a Content-Encoding: a range would count the encoded bytes, so a later try starts
    // afresh and skips what arrived.
    bool encoded = false;
    bool direct = false; // its certificate fails here: the transcoder fetches it itself

    size_t heldBytes() const { return arrived ? arrived->size() : 0; }
    std::uint64_t received() const { return base + heldBytes(); }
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

struct SegmentFetcher::Transfer
{
    SegmentFetcher& fetcher;
    SegmentId id;
    std::uint32_t generation;
    std::uint64_t resumeFrom; // bytes the segment had when this try started
    std::string host;
    std::shared_ptr<LessonCookies> cookies; // outlives the handle that uses it
    web::CurlEasy easy {};
    std::string range {};
    long status = 0; // read once the body starts
    std::uint64_t skip = 0; // bytes to drop: a server that ignored the range sends them again
    bool short206 = false; // a part that ends before the whole does
    bool paused = false;
    bool heldForRate = false; // paused until the rate allows more
};

SegmentFetcher::SegmentFetcher(FetchSettings settings)
    : settings_(std::move(settings))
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
    return clients_.size() - 1;
}

size_t SegmentFetcher::addPlaylist(size_t client, std::vector<std::string> urls, bool ahead, size_t probed)
{
    auto playlist = std::make_unique<Playlist>();
    playlist->client = client;
    playlist->ahead = ahead;
    playlist->probed = probed;
    if (ahead && !urls.empty())
        playlist->furthest = 0; // the transcoder starts at the start, and takes a while to start

    playlist->segments.resize(urls.size());
    for (size_t i = 0; i < urls.size(); ++i)
        playlist->segments[i].url = std::move(urls[i]);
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

SegmentFetcher::Segment* SegmentFetcher::segmentOf(SegmentId id)
{
    if (id.playlist >= playlists_.size() || id.index >= playlists_[id.playlist]->segments.size())
        return nullptr;
    return &playlists_[id.playlist]->segments[id.index];
}

size_t SegmentFetcher::firstWaiting(Playlist& playlist)
{
    playlist.next = std::max(playlist.next, playlist.furthest.value_or(0));
    while (
        playlist.next < playlist.segments.size() && playlist.segments[playlist.next].state != Segment::State::waiting)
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
                heldBytes_ -= segment.heldBytes();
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

void SegmentFetcher::drop(Segment& segment, size_t bytes)
{
    segment.arrived->drop(bytes);
    segment.base += bytes;
    heldBytes_ -= bytes;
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
    if (segment.state == Segment::State::released || offset < segment.base) {
        // Asked for again from before what is kept (a reader that went back): fetched anew.
        heldBytes_ -= segment.heldBytes();
        segment = Segment {.url = std::move(segment.url), .generation = segment.generation + 1};
        playlist.next = std::min(playlist.next, id.index);
    }
    bool moved = !segment.held;
    segment.held = true;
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
        return ending_ || playlist.ended || segment.received() > offset || segment.state == Segment::State::done
            || segment.state == Segment::State::failed;
    });
    if (playlist.ended)
        return {.failedStatus = stoppedStatus};
    if (segment.state == Segment::State::failed) {
        return {.failedStatus = segment.failedStatus,
            .failedReason
            = segment.failedError != CURLE_OK ? curl_easy_strerror(static_cast<CURLcode>(segment.failedError)) : "",
            .direct = segment.direct};
    }
    if (ending_ && segment.state != Segment::State::done)
        return {.failedStatus = stoppedStatus};
    // What the reader has passed goes.
    const size_t passed = static_cast<size_t>(std::min<std::uint64_t>(offset, segment.received()) - segment.base);
    if (passed > 0) {
        drop(segment, passed);
        curl_multi_wakeup(multi_.get());
    }
    SegmentPiece piece;
    if (offset < segment.received())
        piece.bytes = segment.arrived->front(largestPiece);
    piece.finished = segment.state == Segment::State::done && offset + piece.bytes.size() >= segment.received();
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
    heldBytes_ -= segment.heldBytes();
    segment.arrived.reset();
    if (segment.state != Segment::State::failed) {
        segment.state = Segment::State::released;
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

bool SegmentFetcher::mayTake(const Segment& segment, std::uint64_t bytes) const
{
    return heldBytes_ + bytes <= settings_.budget || (segment.held && segment.heldBytes() + bytes <= readerAllowance);
}

SegmentFetcher::Start SegmentFetcher::start(SegmentId id, std::chrono::milliseconds& wait)
{
    using namespace std::chrono;
    Playlist& playlist = *playlists_[id.playlist];
    Segment& segment = playlist.segments[id.index];
    if (segment.state != Segment::State::waiting)
        return Start::started;
    const auto now = Clock::now();
    if (segment.retryAt > now) {
        wait = std::min(wait, duration_cast<milliseconds>(segment.retryAt - now) + milliseconds(1));
        return Start::started;
    }
    std::string host = hostOf(segment.url);
    Host& counted = hosts_[host];
    // A host that said "too many" gets one more transfer once it has been quiet for a while.
    if (counted.limit > 0 && now - counted.refused > refusalMemory) {
        ++counted.limit;
        counted.refused = now;
    }
    if (counted.limit > 0 && counted.running >= counted.limit)
        return Start::hostFull;
    auto transfer = std::make_unique<Transfer>(Transfer {*this, id, segment.generation, segment.received(),
        std::move(host), playlist.client < clients_.size() ? clients_[playlist.client] : nullptr});
    CURL* easy = transfer->easy.get();
    if (easy == nullptr)
        return Start::failed;
    prepareTranscoderGet(easy, segment.url, settings_.userAgent, settings_.stallLimit, transfer->cookies.get());
    if (rate_.limit() > 0) {
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SegmentFetcher::narrowWindow);
        curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &receiveWindow_);
        // What a paused transfer holds is off the line already: no more than its window.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, std::min<long>(receiveWindow_, largestCallback));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SegmentFetcher::receive);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    if (transfer->resumeFrom > 0 && !segment.encoded) {
        // A try after a break goes on where the last one stopped.
        transfer->range = std::to_string(transfer->resumeFrom) + "-";
        curl_easy_setopt(easy, CURLOPT_RANGE, transfer->range.c_str());
    }
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK)
        return Start::failed;
    segment.state = Segment::State::fetching;
    ++segment.triesMade;
    ++counted.running;
    mostAtOnce_ = std::max(mostAtOnce_, ++running_);
    transfers_.push_back(std::move(transfer));
    return Start::started;
}

std::chrono::milliseconds SegmentFetcher::startTransfers()
{
    auto wait = std::chrono::milliseconds(1000);
    // What readers hold comes first, beyond the limit too: a reader waits for it, and the
    // transfers ahead may all be paused until it has read on.
    for (const SegmentId& id : held_) {
        if (start(id, wait) == Start::failed)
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
            const size_t window = !fetching ? 1 : nearReaders ? settings_.parallel : playlist.segments.size();
            const size_t end = std::min(playlist.segments.size(), *playlist.furthest + window);
            for (size_t index = firstWaiting(playlist);
                 index < end && running_ < settings_.parallel && heldBytes_ < settings_.budget; ++index) {
                const Start started = start({number, index}, wait);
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
        if (segment->generation == transfer->generation && (rateSpent || !mayTake(*segment, largestCallback)))
            continue;
        transfer->paused = false;
        transfer->heldForRate = false;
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

size_t SegmentFetcher::receive(char* data, size_t size, size_t count, void* context)
{
    Transfer& transfer = *static_cast<Transfer*>(context);
    SegmentFetcher& fetcher = transfer.fetcher;
    std::string_view bytes(data, size * count);
    if (transfer.status == 0) {
        CURL* easy = transfer.easy.get();
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.status);
        if (transfer.status == 200)
            transfer.skip = transfer.resumeFrom;
        curl_header* encoding = nullptr;
        const bool encoded = curl_easy_header(easy, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK
            && !support::equalsIgnoringCase(encoding->value, "identity");
        if (encoded) {
            std::lock_guard lock(fetcher.mutex_);
            if (Segment* segment = fetcher.segmentOf(transfer.id); segment != nullptr)
                segment->encoded = true;
        }
        if (transfer.status == 206) {
            // A part must start where this try asked it to; one that ends before the whole
            // makes the segment go on with the next try.
            curl_header* header = nullptr;
            const auto range = curl_easy_header(easy, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK
                ? parseContentRange(header->value)
                : std::nullopt;
            if (!range || range->first != transfer.resumeFrom)
                return 0; // a failed try
            transfer.short206 = range->total > 0 && range->last + 1 < range->total;
        }
    }
    // The body of an error answer is not the segment.
    if (transfer.status < 200 || transfer.status >= 300) {
        fetcher.rate_.count(bytes.size());
        return bytes.size();
    }
    // Nothing of a piece held back is taken: it is handed over again whole.
    const size_t dropped = static_cast<size_t>(std::min<std::uint64_t>(transfer.skip, bytes.size()));
    {
        std::lock_guard lock(fetcher.mutex_);
        Segment* found = fetcher.segmentOf(transfer.id);
        if (found == nullptr || found->generation != transfer.generation)
            return 0; // nobody wants it any more: the transfer ends
        Segment& segment = *found;
        transfer.heldForRate = fetcher.rate_.untilAllowed() > TransferRate::Clock::duration::zero();
        if (transfer.heldForRate || !fetcher.mayTake(segment, bytes.size() - dropped)) {
            transfer.paused = true;
            return CURL_WRITEFUNC_PAUSE; // handed over again once the rate and the budget allow
        }
        fetcher.rate_.count(bytes.size());
        transfer.skip -= dropped;
        bytes.remove_prefix(dropped);
        if (!segment.arrived)
            segment.arrived = std::make_unique<ArrivedBytes>();
        segment.arrived->append(bytes);
        fetcher.heldBytes_ += bytes.size();
        fetcher.mostHeld_ = std::max(fetcher.mostHeld_, fetcher.heldBytes_);
    }
    fetcher.arrived_.notify_all();
    return size * count;
}

std::string SegmentFetcher::finishTransfer(CURL* easy, CURLcode result)
{
    const auto found = std::find_if(
        transfers_.begin(), transfers_.end(), [&](const auto& transfer) { return transfer->easy.get() == easy; });
    if (found == transfers_.end())
        return {};
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const auto retryAfter = retryAfterOf(easy);
    curl_multi_remove_handle(multi_.get(), easy);
    const SegmentId id = (*found)->id;
    const std::uint32_t generation = (*found)->generation;
    const bool resumed = (*found)->resumeFrom > 0;
    const bool shortPart = (*found)->short206;
    const std::string host = std::move((*found)->host);
    transfers_.erase(found);
    std::string note;
    {
        std::lock_guard lock(mutex_);
        --running_;
        Host& counted = hosts_[host];
        const size_t atOnce = counted.running--;
        Segment* found = segmentOf(id);
        if (found == nullptr || found->generation != generation)
            return {};
        Segment& segment = *found;
        // A range that starts at the end: the last try had it all but its ending.
        const bool whole
            = result == CURLE_OK && (((status >= 200 && status < 300) && !shortPart) || (status == 416 && resumed));
        // "Too many": a 503 or 429 while others ran means fewer at once, a 429 that says when
        // means later; neither is a fault of the segment's.
        const bool crowded = (status == 503 || status == 429) && atOnce > 1;
        const bool toldToWait = status == 429 && retryAfter && *retryAfter <= longestRetryAfter;
        const bool refused = result == CURLE_OK && (crowded || toldToWait) && segment.refusals < mostRefusals;
        const bool worthAnotherTry = result != CURLE_OK || status >= 500 || shortPart;
        const auto now = Clock::now();
        if (whole) {
            segment.state = Segment::State::done;
        } else if (refused) {
            ++segment.refusals;
            --segment.triesMade;
            if (crowded && (counted.limit == 0 || counted.limit >= atOnce)) {
                counted.limit = atOnce - 1;
                note = host + " answered " + std::to_string(status) + " with " + std::to_string(atOnce)
                    + " transfers at once: at most " + std::to_string(counted.limit) + " from now on";
            }
            if (crowded)
                counted.refused = now;
            // Jitter, so that the transfers held back do not all come again at once.
            const auto backoff = settings_.backoff + std::chrono::milliseconds(jitter_() % 250);
            segment.state = Segment::State::waiting;
            segment.retryAt = now + (retryAfter && *retryAfter <= longestRetryAfter ? *retryAfter : backoff);
            Playlist& playlist = *playlists_[id.playlist];
            playlist.next = std::min(playlist.next, id.index);
        } else if (isCertificateFailure(result)) {
            segment.state = Segment::State::failed;
            segment.failedStatus = 502;
            segment.failedError = static_cast<std::uint8_t>(result);
            segment.direct = true;
        } else if (worthAnotherTry && segment.triesMade < settings_.attempts) {
            segment.state = Segment::State::waiting;
            segment.retryAt = now + settings_.backoff * (1 << (segment.triesMade - 1));
            Playlist& playlist = *playlists_[id.playlist];
            playlist.next = std::min(playlist.next, id.index);
        } else {
            segment.state = Segment::State::failed;
            // No answer of the server's to pass on: a gateway's, with what happened.
            segment.failedStatus = static_cast<std::int16_t>(result == CURLE_OK ? status : 502);
            segment.failedError = static_cast<std::uint8_t>(result);
        }
    }
    arrived_.notify_all();
    return note;
}

void SegmentFetcher::dropEndedTransfers()
{
    std::erase_if(transfers_, [this](const std::unique_ptr<Transfer>& transfer) {
        if (!playlists_[transfer->id.playlist]->ended)
            return false;
        curl_multi_remove_handle(multi_.get(), transfer->easy.get());
        --running_;
        --hosts_[transfer->host].running;
        return true;
    });
}

void SegmentFetcher::run()
{
    std::unique_lock lock(mutex_);
    while (!ending_) {
        dropEndedTransfers();
        const auto wait = startTransfers();
        const std::vector<CURL*> going = resumable();
        lock.unlock();
        // Resuming hands a held piece over at once, through receive(), which takes the lock.
        for (CURL* easy : going)
            curl_easy_pause(easy, CURLPAUSE_CONT);
        int active = 0;
        curl_multi_perform(multi_.get(), &active);
        bool finished = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                const std::string note = finishTransfer(message->easy_handle, message->data.result);
                if (!note.empty() && settings_.note)
                    settings_.note(note);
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
