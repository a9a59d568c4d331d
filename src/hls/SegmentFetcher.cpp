#include "hls/SegmentFetcher.h"

#include "hls/LessonCookies.h"
#include "support/TextRules.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace mirevan::hls {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t toTheEnd = std::numeric_limits<std::uint64_t>::max();

// The most a reader gets in one piece, so that it can pass bytes on while more arrive.
constexpr size_t largestPiece = 256 * 1024;
// What a segment a reader holds may always have waiting, budget or not: its reader never waits
// for other segments' bytes to go.
constexpr std::uint64_t readerAllowance = 1 << 20;
// What libcurl hands over at most in one call: what a paused transfer needs room for.
constexpr std::uint64_t largestCallback = 16 * 1024;
// A segment is fetched in parts only from this size on, and a part is no smaller than this.
constexpr std::uint64_t partsFrom = 1 << 20;
constexpr std::uint64_t smallestPart = 512 * 1024;
// "Too many" answers a part may draw, a host's Retry-After honoured up to, and how long a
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

// Bytes of a segment that one transfer fetches: all of it, or a byte range when it is fetched in
// parts. The parts of a segment follow each other without a gap.
struct SegmentFetcher::Part
{
    enum class State : std::uint8_t
    {
        waiting,
        fetching,
        done,
    };

    std::uint64_t from = 0; // the segment's first byte that it holds
    std::uint64_t end = toTheEnd; // one past its last
    // What arrived from `base` on and has not gone; made with the first byte: of a long
    // playlist, few segments have any at a time.
    std::unique_ptr<ArrivedBytes> arrived {};
    std::uint64_t base = 0;
    Clock::time_point retryAt {};
    State state = State::waiting;
    std::uint8_t triesMade = 0;
    std::uint8_t refusals = 0; // "too many" answers, which spend no try

    size_t heldBytes() const { return arrived ? arrived->size() : 0; }
    std::uint64_t received() const { return base + heldBytes(); }
    bool bounded() const { return end != toTheEnd; }
};

struct SegmentFetcher::Segment
{
    enum class State : std::uint8_t
    {
        waiting, // a part waits to be started
        fetching,
        done,
        failed,
        released, // read and let go
    };

    std::string url {};
    std::vector<Part> parts = std::vector<Part>(1);
    std::uint64_t readAt = 0; // where its reader is: that part may take bytes beyond the budget
    std::uint32_t generation = 0; // a transfer of an earlier one is no longer wanted
    std::int16_t failedStatus = 0;
    State state = State::waiting;
    std::uint8_t failedError = CURLE_OK; // a failure with no answer: libcurl's code
    // The parts it is to be fetched in, once the first tells its size.
    std::uint8_t plannedParts = 1;
    bool held = false; // a reader has it
    // Came with a Content-Encoding: a range would count the encoded bytes, so a later try starts
    // afresh and skips what arrived, and it is not fetched in parts.
    bool encoded = false;
    bool direct = false; // its certificate fails here: the transcoder fetches it itself

    size_t heldBytes() const
    {
        size_t bytes = 0;
        for (const Part& part : parts)
            bytes += part.heldBytes();
        return bytes;
    }
    // The part that holds byte `offset`.
    size_t partAt(std::uint64_t offset) const
    {
        size_t index = 0;
        while (index + 1 < parts.size() && parts[index + 1].from <= offset)
            ++index;
        return index;
    }
    bool whole() const
    {
        return std::ranges::all_of(parts, [](const Part& part) { return part.state == Part::State::done; });
    }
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
    // The least size of a segment that its server told: what the next is taken to be when it is
    // planned in parts.
    std::uint64_t leastSize = 0;
    bool ended = false; // its client has ended; its segments are gone
};

struct SegmentFetcher::Transfer
{
    SegmentFetcher& fetcher;
    SegmentId id;
    size_t part;
    std::uint32_t generation;
    std::uint64_t resumeFrom; // where in the segment this try started
    std::string hostName;
    Host& host;
    std::shared_ptr<LessonCookies> cookies; // outlives the handle that uses it
    web::CurlEasy easy {};
    std::string range {};
    long status = 0; // read once the body starts
    std::uint64_t skip = 0; // bytes to drop: a server that ignored the range sends them again
    bool short206 = false; // a part that ends before what was asked
    bool paused = false;
    bool heldForRate = false; // paused until the rate allows more
};

size_t SegmentFetcher::Host::room() const
{
    size_t room = adaptive ? adaptive->count() : std::numeric_limits<size_t>::max();
    return limit > 0 ? std::min(room, limit) : room;
}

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
    if (segment.state == Segment::State::released || offset < segment.parts[segment.partAt(offset)].base) {
        // Asked for again from before what is kept (a reader that went back): fetched anew.
        heldBytes_ -= segment.heldBytes();
        segment = Segment {.url = std::move(segment.url), .generation = segment.generation + 1};
        playlist.next = std::min(playlist.next, id.index);
    }
    bool moved = !segment.held || segment.partAt(offset) != segment.partAt(segment.readAt);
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
        return ending_ || playlist.ended || segment.parts[segment.partAt(offset)].received() > offset
            || segment.state == Segment::State::done || segment.state == Segment::State::failed;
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
    size_t passed = 0;
    for (Part& part : segment.parts) {
        if (part.base >= offset)
            break;
        const size_t gone = static_cast<size_t>(std::min<std::uint64_t>(offset, part.received()) - part.base);
        if (gone > 0) {
            part.arrived->drop(gone);
            part.base += gone;
            passed += gone;
        }
    }
    if (passed > 0) {
        heldBytes_ -= passed;
        curl_multi_wakeup(multi_.get());
    }
    const Part& part = segment.parts[segment.partAt(offset)];
    SegmentPiece piece;
    if (offset < part.received())
        piece.bytes = part.arrived->front(largestPiece);
    piece.finished
        = segment.state == Segment::State::done && offset + piece.bytes.size() >= segment.parts.back().received();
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
    for (Part& part : segment.parts)
        part.arrived.reset();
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

bool SegmentFetcher::mayTake(const Segment& segment, size_t part, std::uint64_t bytes) const
{
    return heldBytes_ + bytes <= settings_.budget
        || (segment.held && part == segment.partAt(segment.readAt)
            && segment.parts[part].heldBytes() + bytes <= readerAllowance);
}

SegmentFetcher::Start SegmentFetcher::start(
    SegmentId id, std::chrono::milliseconds& wait, size_t waiting, bool beyondLimit)
{
    using namespace std::chrono;
    Playlist& playlist = *playlists_[id.playlist];
    Segment& segment = playlist.segments[id.index];
    if (segment.state != Segment::State::waiting)
        return Start::started;
    const auto now = Clock::now();
    std::string hostName = hostOf(segment.url);
    Host& host = hosts_[hostName];
    if (settings_.adaptive && !host.adaptive)
        host.adaptive.emplace(settings_.parallel, mostTransfers);
    // A host that said "too many" gets one more transfer once it has been quiet for a while.
    if (host.limit > 0 && now - host.refused > refusalMemory) {
        ++host.limit;
        host.refused = now;
    }
    Start outcome = Start::started;
    bool pending = false;
    for (size_t index = 0; index < segment.parts.size(); ++index) {
        Part& part = segment.parts[index];
        if (part.state != Part::State::waiting)
            continue;
        if (part.retryAt > now) {
            wait = std::min(wait, duration_cast<milliseconds>(part.retryAt - now) + milliseconds(1));
            pending = true;
            continue;
        }
        if (host.running >= host.room()) {
            outcome = Start::hostFull;
            pending = true;
            break;
        }
        if (running_ >= most_ && !beyondLimit) {
            pending = true;
            break;
        }
        beyondLimit = false;
        // Fewer segments waiting than transfers: the transfers that would be left idle take parts
        // of a large segment, when its server answers ranges as far as is known. Its size is
        // taken to be the least of those told, so that no part is asked for beyond its end; with
        // none told yet, its first part's answer tells it.
        const size_t idle
            = std::min(host.room() - std::min(host.room(), host.running), most_ - std::min(most_, running_));
        const size_t share = std::min(std::min(host.room(), most_) / waiting, idle);
        const std::uint64_t least = playlist.leastSize;
        if (segment.parts.size() == 1 && part.triesMade == 0 && !segment.encoded && !host.ignoresRanges
            && (least == 0 || least >= partsFrom) && share >= 2) {
            segment.plannedParts
                = static_cast<std::uint8_t>(least > 0 ? std::min<std::uint64_t>(share, least / smallestPart) : share);
            part.end = least > 0 ? least / segment.plannedParts : partsFrom;
        }
        auto transfer = std::make_unique<Transfer>(Transfer {*this, id, index, segment.generation, part.received(),
            hostName, host, playlist.client < clients_.size() ? clients_[playlist.client] : nullptr});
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
        // A part, or a try after a break that goes on where the last one stopped.
        if ((transfer->resumeFrom > 0 || part.bounded()) && !segment.encoded) {
            transfer->range = std::to_string(transfer->resumeFrom) + "-"
                + (part.bounded() ? std::to_string(part.end - 1) : std::string());
            curl_easy_setopt(easy, CURLOPT_RANGE, transfer->range.c_str());
        }
        if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK)
            return Start::failed;
        part.state = Part::State::fetching;
        ++part.triesMade;
        ++host.running;
        mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        transfers_.push_back(std::move(transfer));
    }
    segment.state = pending ? Segment::State::waiting : Segment::State::fetching;
    return outcome;
}

size_t SegmentFetcher::waitingIn(const Playlist& playlist, size_t from, size_t end, size_t enough)
{
    size_t waiting = 0;
    for (size_t index = from; index < end && waiting < enough; ++index)
        waiting += playlist.segments[index].state == Segment::State::waiting ? 1 : 0;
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
                if (playlist.segments[index].state != Segment::State::waiting)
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
        if (segment->generation == transfer->generation
            && (rateSpent || !mayTake(*segment, transfer->part, largestCallback)))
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

void SegmentFetcher::planParts(Transfer& transfer, Segment& segment, std::optional<ContentRange> range)
{
    Part& first = segment.parts.front();
    if (transfer.status == 200) {
        // The whole came: it is taken whole.
        first.end = toTheEnd;
        return;
    }
    if (range && range->total > 0 && range->total <= first.end) {
        first.end = range->total;
        return;
    }
    // The rest in parts of about equal size; in one to the end when the size is not told.
    const std::uint64_t start = first.end;
    const std::uint64_t rest = range && range->total > 0 ? range->total - start : 0;
    const std::uint64_t count
        = rest > 0 ? std::clamp<std::uint64_t>(rest / smallestPart, 1, segment.plannedParts - 1) : 1;
    for (std::uint64_t n = 0; n < count; ++n) {
        const std::uint64_t from = start + rest * n / count;
        segment.parts.push_back(
            {.from = from, .end = rest > 0 ? start + rest * (n + 1) / count : toTheEnd, .base = from});
    }
    segment.state = Segment::State::waiting;
    Playlist& playlist = *playlists_[transfer.id.playlist];
    playlist.next = std::min(playlist.next, transfer.id.index);
    curl_multi_wakeup(multi_.get()); // they start now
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
        curl_header* header = nullptr;
        const bool encoded = curl_easy_header(easy, "Content-Encoding", 0, CURLH_HEADER, -1, &header) == CURLHE_OK
            && !support::equalsIgnoringCase(header->value, "identity");
        const bool noRanges = curl_easy_header(easy, "Accept-Ranges", 0, CURLH_HEADER, -1, &header) == CURLHE_OK
            && support::equalsIgnoringCase(header->value, "none");
        std::optional<ContentRange> range;
        if (transfer.status == 206) {
            range = curl_easy_header(easy, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK
                ? parseContentRange(header->value)
                : std::nullopt;
            // A part must start where this try asked it to.
            if (!range || range->first != transfer.resumeFrom)
                return 0; // a failed try
        }
        std::lock_guard lock(fetcher.mutex_);
        Segment* segment = fetcher.segmentOf(transfer.id);
        if (segment == nullptr || segment->generation != transfer.generation)
            return 0;
        Part& part = segment->parts[transfer.part];
        if (encoded || noRanges || (transfer.status == 200 && !transfer.range.empty()))
            transfer.host.ignoresRanges = true;
        if (encoded) {
            segment->encoded = true;
            // Encoded bytes of a part cannot be decoded alone: the next try takes the whole.
            if (transfer.status == 206 && part.bounded())
                return 0;
        }
        curl_off_t length = -1;
        std::uint64_t size = 0;
        if (transfer.status == 206 && range->total > 0)
            size = range->total;
        else if (transfer.status == 200 && !encoded
            && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            size = static_cast<std::uint64_t>(length);
        std::uint64_t& least = fetcher.playlists_[transfer.id.playlist]->leastSize;
        if (size > 0)
            least = least == 0 ? size : std::min(least, size);
        if ((transfer.status == 200 || transfer.status == 206) && segment->plannedParts > 1
            && segment->parts.size() == 1 && transfer.part == 0)
            fetcher.planParts(transfer, *segment, range);
        // One that ends before what was asked makes the part go on with the next try.
        if (range) {
            const std::uint64_t asked
                = std::min(segment->parts[transfer.part].end, range->total > 0 ? range->total : toTheEnd);
            transfer.short206 = asked != toTheEnd && range->last + 1 < asked;
        }
    }
    // The body of an error answer is not the segment.
    if (transfer.status < 200 || transfer.status >= 300) {
        fetcher.rate_.count(bytes.size());
        return bytes.size();
    }
    // Nothing of a piece held back is taken: it is handed over again whole.
    const size_t dropped = static_cast<size_t>(std::min<std::uint64_t>(transfer.skip, bytes.size()));
    size_t taken = bytes.size();
    {
        std::lock_guard lock(fetcher.mutex_);
        Segment* found = fetcher.segmentOf(transfer.id);
        if (found == nullptr || found->generation != transfer.generation)
            return 0; // nobody wants it any more: the transfer ends
        Segment& segment = *found;
        Part& part = segment.parts[transfer.part];
        transfer.heldForRate = fetcher.rate_.untilAllowed() > TransferRate::Clock::duration::zero();
        if (transfer.heldForRate || !fetcher.mayTake(segment, transfer.part, bytes.size() - dropped)) {
            transfer.paused = true;
            return CURL_WRITEFUNC_PAUSE; // handed over again once the rate and the budget allow
        }
        fetcher.rate_.count(bytes.size());
        transfer.skip -= dropped;
        bytes.remove_prefix(dropped);
        // Of a part, nothing past its end: a server that sends more ends the transfer there.
        if (part.bounded() && bytes.size() > part.end - part.received()) {
            bytes = bytes.substr(0, static_cast<size_t>(part.end - part.received()));
            taken = dropped + bytes.size();
        }
        if (!part.arrived)
            part.arrived = std::make_unique<ArrivedBytes>();
        part.arrived->append(bytes);
        fetcher.heldBytes_ += bytes.size();
        fetcher.mostHeld_ = std::max(fetcher.mostHeld_, fetcher.heldBytes_);
        if (transfer.host.adaptive)
            transfer.host.adaptive->received(bytes.size());
    }
    fetcher.arrived_.notify_all();
    return taken;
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
        Host& host = transfer->host;
        const size_t atOnce = host.running--;
        Segment* found = segmentOf(transfer->id);
        if (found == nullptr || found->generation != transfer->generation)
            return std::nullopt;
        Segment& segment = *found;
        Part& part = segment.parts[transfer->part];
        Playlist& playlist = *playlists_[transfer->id.playlist];
        // A part has all it was asked for, whatever the server sent after; a range that starts
        // at the end: the last try had all of the segment but its ending.
        const bool resumed = transfer->resumeFrom > part.from;
        const bool whole = (part.bounded() && part.received() >= part.end)
            || (result == CURLE_OK
                && (((status >= 200 && status < 300) && !transfer->short206)
                    || (status == 416 && resumed && !part.bounded())));
        // "Too many": a 503 or 429 while others ran means fewer at once, a 429 that says when
        // means later; neither is a fault of the segment's.
        const bool crowded = (status == 503 || status == 429) && atOnce > 1;
        const bool toldToWait = status == 429 && retryAfter && *retryAfter <= longestRetryAfter;
        const bool refused = result == CURLE_OK && (crowded || toldToWait) && part.refusals < mostRefusals;
        const bool worthAnotherTry = result != CURLE_OK || status >= 500 || transfer->short206;
        // A first part asked for past the end that its server would not answer: the whole.
        const bool rangeRefused = status == 416 && part.bounded() && segment.parts.size() == 1;
        const auto now = Clock::now();
        if (rangeRefused) {
            host.ignoresRanges = true;
            part.end = toTheEnd;
            segment.plannedParts = 1;
            part.state = Part::State::waiting;
            --part.triesMade;
            segment.state = Segment::State::waiting;
            playlist.next = std::min(playlist.next, transfer->id.index);
        } else if (whole) {
            part.state = Part::State::done;
            if (host.adaptive)
                host.adaptive->finished();
            if (segment.whole())
                segment.state = Segment::State::done;
        } else if (refused) {
            ++part.refusals;
            --part.triesMade;
            if (crowded && (host.limit == 0 || host.limit >= atOnce)) {
                host.limit = atOnce - 1;
                change = TransferChange {.host = transfer->hostName,
                    .from = atOnce,
                    .to = host.limit,
                    .reason = TransferChange::Reason::refused,
                    .status = static_cast<int>(status)};
            }
            if (crowded) {
                host.refused = now;
                if (host.adaptive)
                    host.adaptive->refused(now, host.limit);
            }
            // Jitter, so that the transfers held back do not all come again at once.
            const auto backoff = settings_.backoff + std::chrono::milliseconds(jitter_() % 250);
            part.state = Part::State::waiting;
            part.retryAt = now + (retryAfter && *retryAfter <= longestRetryAfter ? *retryAfter : backoff);
            segment.state = Segment::State::waiting;
            playlist.next = std::min(playlist.next, transfer->id.index);
        } else if (isCertificateFailure(result)) {
            segment.state = Segment::State::failed;
            segment.failedStatus = 502;
            segment.failedError = static_cast<std::uint8_t>(result);
            segment.direct = true;
        } else if (worthAnotherTry && part.triesMade < settings_.attempts) {
            part.state = Part::State::waiting;
            part.retryAt = now + settings_.backoff * (1 << (part.triesMade - 1));
            segment.state = Segment::State::waiting;
            playlist.next = std::min(playlist.next, transfer->id.index);
        } else {
            segment.state = Segment::State::failed;
            // No answer of the server's to pass on: a gateway's, with what happened.
            segment.failedStatus = static_cast<std::int16_t>(result == CURLE_OK ? status : 502);
            segment.failedError = static_cast<std::uint8_t>(result);
        }
        if (segment.state == Segment::State::failed)
            ++segment.generation; // its other parts' transfers are not wanted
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
        --transfer->host.running;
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
        if (!host.adaptive)
            continue;
        // A transfer paused for the budget or the rate is no more at work than one not started.
        const Host* const self = &host;
        const auto paused = std::ranges::count_if(
            transfers_, [self](const auto& transfer) { return &transfer->host == self && transfer->paused; });
        const bool idle = host.running - static_cast<size_t>(paused) < std::min(host.room(), most_);
        if (auto change = host.adaptive->look(now, idle)) {
            change->host = name;
            changes.push_back(std::move(*change));
        }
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
