#pragma once

#include "hls/ArrivedBytes.h"
#include "hls/HttpResource.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::hls {

// What the head of an answer to one of a segment's requests says of its bytes.
struct AnswerHead
{
    long status = 0;
    std::optional<ContentRange> range {}; // a 206's Content-Range, when it reads as one
    std::optional<std::uint64_t> length {}; // its Content-Length, when given
    std::string etag {};
    std::string lastModified {};
    bool encoded = false; // with a Content-Encoding: the bytes that come are not the ones counted
    bool takesNoRanges = false; // "Accept-Ranges: none"
};

// Which bytes of one segment are asked for, have arrived and have been read: the bookkeeping of a
// segment, apart from the transfers that move its bytes. A segment is whole when every byte of it
// has arrived, counted against its size as its answers tell it (Content-Range, Content-Length);
// the end of a transfer and a status say nothing of it, except for an answer that tells no size.
//
// The segment's first request asks for all of it from its start ("bytes=0-"), as the transcoder
// does, and its answer tells the size and the version (ETag, Last-Modified). A large one may then
// be split: the first request's transfer goes on to the end of the first part, and each other
// part is asked for as a byte range of that version (If-Range). The parts are help, never a risk:
// a part the server will not give as asked (refused, another range, no Content-Range, a 200, another
// version) is dropped, and the first transfer goes on through it, so the segment completes from
// the first answer alone as the transcoder alone would have it. The first transfer ends only at a
// part whose own request the server has answered as asked. A request that breaks or comes short
// is tried again from where it broke. The reader reads from the front, across the parts in
// order, and what it has read is let go.
class SegmentParts
{
public:
    using Clock = std::chrono::steady_clock;
    // One request of the segment's, from its start to its end.
    using Ticket = std::uint32_t;

    // A segment is split only from this size on, and no part is smaller than this.
    static constexpr std::uint64_t partsFrom = 1 << 20;
    static constexpr std::uint64_t smallestPart = 512 * 1024;

    // What a request asks for.
    struct Request
    {
        Ticket ticket = 0;
        std::uint64_t from = 0; // its first byte
        std::optional<std::uint64_t> last {}; // its last, for a part; to the end otherwise
        std::string ifRange {}; // the version its bytes must be of; empty: none asked
    };

    // How an answer's head is taken.
    enum class Head
    {
        take, // its bytes come
        notBytes, // no 2xx: its status decides
        unwanted, // its bytes are not wanted (a part not given as asked: they come otherwise); end it
        failedTry, // not the bytes asked for: end it; tried again
        changed, // another version of the segment than the one its reader has begun: it fails
    };

    // What a request's bytes did.
    struct Taken
    {
        bool pause = false; // none taken: they run into a part another request fetches
        bool end = false; // what came before was taken; no more is wanted of it
        size_t kept = 0; // held for the reader
    };

    // How a request ended, as its transfer and status tell.
    enum class Ending
    {
        clean, // the answer ended as its server meant it
        broken, // broke, stalled, or had a server error: a try spent
        refused, // "too many": tried again at the time given, no try spent
        final, // refused for good: a part is left to the rest; the segment fails otherwise
    };

    enum class State
    {
        fetching,
        whole,
        failed,
    };

    SegmentParts();
    SegmentParts(SegmentParts&&) noexcept;
    SegmentParts& operator=(SegmentParts&&) noexcept;
    ~SegmentParts();

    // The number of parts the segment is to be split into, once its first answer tells its size.
    void planParts(size_t count);
    bool begun() const;

    // A request that may start now, if any: claimed for the caller, who ends it with ended().
    // `parts`: its server may be asked for parts. A try after a break asks from where it broke,
    // unless the server could not answer that (then from the start, the bytes that arrived
    // skipped). `due`: when the next one waits for a retry.
    std::optional<Request> next(Clock::time_point now, bool parts, Clock::time_point& due);
    // The head of `ticket`'s answer.
    Head head(Ticket ticket, const AnswerHead& answer);
    // Where `count` bytes of `ticket`'s body would go, without taking them.
    Taken place(Ticket ticket, size_t count) const;
    // Takes `bytes` of `ticket`'s body.
    Taken take(Ticket ticket, std::string_view bytes);
    // Whether `ticket`, paused because its bytes run into another's part, must wait still.
    bool blocked(Ticket ticket) const;
    // `ticket`'s transfer ended so; a request due again goes at `again` (if it has a try left of
    // `attempts`). The segment's state after it.
    State ended(Ticket ticket, Ending ending, Clock::time_point again, int attempts);
    // Whether `ticket` is a part's own request rather than a whole one.
    bool isPart(Ticket ticket) const;
    // The requests made so far for what `ticket` was asked to bring.
    int tries(Ticket ticket) const;
    // Whether a request waits to be started, now or after a retry's wait.
    bool waiting() const;
    // It cannot be had whole, whatever its requests bring.
    void abandon();

    State state() const;
    // The segment's size once known; what arrived when its answer told none and ended.
    std::optional<std::uint64_t> size() const;
    // A server answered a range wrongly, refused one, or said it takes none: whole segments for it.
    bool rangesRefused() const;
    // An answer came with a Content-Encoding.
    bool encoded() const;

    // The reader's side. Bytes from `offset` on that have arrived, at most `most`.
    std::string piece(std::uint64_t offset, size_t most);
    // Whether bytes from `offset` on have arrived.
    bool has(std::uint64_t offset) const;
    // Whether the bytes before `offset` were let go already: a reader that goes back.
    bool passed(std::uint64_t offset) const;
    // The bytes before `offset` go (all of them for the largest); how many did.
    size_t letGo(std::uint64_t offset);
    // The bytes held for the reader, of all parts and of one.
    size_t held() const;
    size_t heldIn(size_t part) const;
    // Which part holds byte `offset`.
    size_t partAt(std::uint64_t offset) const;
    // Which part `ticket` brings bytes to.
    std::optional<size_t> partOf(Ticket ticket) const;

private:
    // The bookkeeping of a segment that has begun: a long playlist's segments cost a pointer each
    // until they are asked for.
    class Book;

    Book& book();

    std::unique_ptr<Book> book_;
};

} // namespace mirevan::hls
