#include "hls/SegmentParts.h"

#include <algorithm>
#include <limits>

namespace mirevan::hls {

namespace {

constexpr std::uint64_t toTheEnd = std::numeric_limits<std::uint64_t>::max();
// Where an answer's bytes begin when it does not tell.
constexpr std::uint64_t unplaced = std::numeric_limits<std::uint64_t>::max();

// A strong ETag, else the Last-Modified date: what If-Range can carry (RFC 9110, 13.1.5).
std::string rangeValidator(const std::string& etag, const std::string& lastModified)
{
    return !etag.empty() && !etag.starts_with("W/") ? etag : lastModified;
}

} // namespace

class SegmentParts::Book
{
public:
    Book();

    std::optional<Request> next(Clock::time_point now, bool parts, Clock::time_point& due);
    Head head(Ticket ticket, const AnswerHead& answer);
    Taken place(Ticket ticket, size_t count) const;
    Taken take(Ticket ticket, std::string_view bytes);
    bool blocked(Ticket ticket) const;
    State ended(Ticket ticket, Ending ending, Clock::time_point again, int attempts);
    bool isPart(Ticket ticket) const;
    int tries(Ticket ticket) const;
    bool waiting() const;
    std::string piece(std::uint64_t offset, size_t most);
    bool has(std::uint64_t offset) const;
    bool passed(std::uint64_t offset) const;
    size_t letGo(std::uint64_t offset);
    size_t held() const;
    size_t heldIn(size_t part) const;
    size_t partAt(std::uint64_t offset) const;
    std::optional<size_t> partOf(Ticket ticket) const;
    void fail();

    struct Part;
    struct Claim;
    // Bytes of a request's chunk that go to a part: from `offset` in the chunk, `length` of them.
    struct Append
    {
        size_t part;
        size_t offset;
        size_t length;
    };

    Claim* claimOf(Ticket ticket);
    const Claim* claimOf(Ticket ticket) const;
    // Where `count` bytes of `claim` go from its place on; `appends` gets what is kept where.
    Taken walk(const Claim& claim, size_t count, std::vector<Append>* appends, std::uint64_t& at) const;
    // Whether a whole request `ticket` at byte `at` of part `index` has anything to bring from
    // there on: a part of its own, one left to a whole request, one not yet asked for whose
    // beginning it has reached, or one whose own request's answer has not told yet.
    bool bringsFrom(size_t index, std::uint64_t at, Ticket ticket) const;
    // Whether a part is to come by a request of its own.
    bool comesAlone(const Part& part) const;
    // Splits the segment into the planned parts; `ticket`'s answer brings the first.
    void split(Ticket ticket);
    // The request's parts go to the rest: to a whole request's, or a new one's.
    void drop(Ticket ticket);
    void forget(Ticket ticket);
    // Starts again from nothing: another version came before its reader had any byte.
    void restart();

    std::vector<Part> parts_;
    std::vector<Claim> claims_; // of the requests under way
    std::optional<std::uint64_t> size_ {};
    std::string etag_ {};
    std::string lastModified_ {};
    size_t planned_ = 1;
    Ticket nextTicket_ = 0;
    State state_ = State::fetching;
    bool handedOut_ = false; // its reader has had bytes
    bool rangesRefused_ = false;
    bool fromTheStart_ = false; // a range could not be placed, or came short again
    std::uint8_t shortRanges_ = 0;
    bool encoded_ = false;
};

// Bytes [from, end) of the segment; what arrived of them, from `from` on without a gap, is held
// from `base` on until its reader lets it go.
struct SegmentParts::Book::Part
{
    std::uint64_t from = 0;
    std::uint64_t end = toTheEnd;
    std::unique_ptr<ArrivedBytes> arrived {}; // made with the first byte
    std::uint64_t base = 0;
    Clock::time_point due {}; // of its next request
    std::optional<Ticket> owner {}; // the request bringing its bytes
    std::uint8_t tries = 0;
    // It is asked for as a range of its own; otherwise a whole request brings it, going on
    // from the part before.
    bool ownRequest = false;

    size_t heldBytes() const { return arrived ? arrived->size() : 0; }
    std::uint64_t received() const { return base + heldBytes(); }
    bool done() const { return received() >= end; }
};

struct SegmentParts::Book::Claim
{
    Ticket ticket = 0;
    std::uint64_t at = 0; // the segment's byte its next one is
    std::uint64_t asked = 0; // the first byte it asked for
    bool part = false; // a part's own request, bounded to it; otherwise a whole request
    bool taking = false; // its answer was taken: its bytes come
    bool confirmed = false; // taken as asked: a part's own request brings its part
    size_t pausedWith = 0; // the bytes it holds back while another's part is in its way
};

SegmentParts::Book::Book()
    : parts_(1)
{ }

SegmentParts::Book::Claim* SegmentParts::Book::claimOf(Ticket ticket)
{
    const auto found = std::ranges::find(claims_, ticket, &Claim::ticket);
    return found == claims_.end() ? nullptr : &*found;
}

const SegmentParts::Book::Claim* SegmentParts::Book::claimOf(Ticket ticket) const
{
    const auto found = std::ranges::find(claims_, ticket, &Claim::ticket);
    return found == claims_.end() ? nullptr : &*found;
}

size_t SegmentParts::Book::partAt(std::uint64_t offset) const
{
    size_t index = 0;
    while (index + 1 < parts_.size() && parts_[index + 1].from <= offset)
        ++index;
    return index;
}

std::optional<size_t> SegmentParts::Book::partOf(Ticket ticket) const
{
    const Claim* claim = claimOf(ticket);
    if (claim == nullptr)
        return std::nullopt;
    return partAt(claim->at);
}

bool SegmentParts::Book::isPart(Ticket ticket) const
{
    const Claim* claim = claimOf(ticket);
    return claim != nullptr && claim->part;
}

int SegmentParts::Book::tries(Ticket ticket) const
{
    const Claim* claim = claimOf(ticket);
    return claim == nullptr ? 0 : parts_[partAt(claim->asked)].tries;
}

bool SegmentParts::Book::waiting() const
{
    if (state_ != State::fetching)
        return false;
    const bool wholeUnderWay = std::ranges::any_of(claims_, [](const Claim& claim) { return !claim.part; });
    return std::ranges::any_of(
        parts_, [&](const Part& part) { return !part.done() && !part.owner && (comesAlone(part) || !wholeUnderWay); });
}

std::optional<SegmentParts::Request> SegmentParts::Book::next(Clock::time_point now, bool parts, Clock::time_point& due)
{
    if (state_ != State::fetching)
        return std::nullopt;
    // Parts are asked for as ranges only of a server that has answered them as asked; otherwise
    // one whole request brings what is missing.
    const bool wholeUnderWay = std::ranges::any_of(claims_, [](const Claim& claim) { return !claim.part; });
    for (Part& part : parts_) {
        if (part.done() || part.owner)
            continue;
        const bool own = parts && comesAlone(part);
        if (!own && wholeUnderWay)
            continue;
        if (part.due > now) {
            due = std::min(due, part.due);
            continue;
        }
        Claim claim {.ticket = nextTicket_++, .at = fromTheStart_ || encoded_ ? 0 : part.received(), .part = own};
        claim.asked = claim.at;
        Request request {.ticket = claim.ticket, .from = claim.at};
        if (own)
            request.last = part.end - 1;
        // Asked again of a segment that has begun: of the version it began with.
        if (claim.at > 0)
            request.ifRange = rangeValidator(etag_, lastModified_);
        part.owner = claim.ticket;
        ++part.tries;
        claims_.push_back(claim);
        return request;
    }
    return std::nullopt;
}

SegmentParts::Head SegmentParts::Book::head(Ticket ticket, const AnswerHead& answer)
{
    Claim* claim = claimOf(ticket);
    if (claim == nullptr || state_ != State::fetching)
        return Head::unwanted;
    // A range asked from where the last try broke, at the segment's end: it had all of it.
    if (answer.status == 416 && !claim->part && claim->asked > 0 && !size_) {
        size_ = claim->asked;
        parts_.back().end = claim->asked;
        drop(ticket);
        state_ = std::ranges::all_of(parts_, &Part::done) ? State::whole : state_;
        return Head::unwanted;
    }
    if (answer.status < 200 || answer.status >= 300)
        return Head::notBytes;
    // Every request asks for a range: an answer that is not one in the form asked for tells that
    // the server does not give them.
    if (answer.takesNoRanges || answer.status != 206 || !answer.range)
        rangesRefused_ = true;
    // Where the answer's bytes begin (`unplaced` where it cannot be told): a 206 says; a 200 is
    // the whole; a 206 without its range is the whole only when the whole was asked for.
    std::uint64_t start = unplaced;
    std::optional<std::uint64_t> total;
    if (answer.status == 206 && answer.range) {
        start = answer.range->first;
        if (answer.range->total > 0)
            total = answer.range->total;
    } else if (answer.status != 206 || claim->asked == 0) {
        start = 0;
        total = answer.length;
    }
    if (start != claim->asked)
        rangesRefused_ = true;
    if (answer.encoded) {
        // Encoded bytes are not the ones counted, and a range of them cannot be decoded alone.
        encoded_ = true;
        rangesRefused_ = true;
        total.reset();
        if (start != 0)
            start = unplaced;
    }
    const bool otherVersion = (!etag_.empty() && !answer.etag.empty() && answer.etag != etag_)
        || (!lastModified_.empty() && !answer.lastModified.empty() && answer.lastModified != lastModified_)
        || (size_ && total && *total != *size_);
    if (otherVersion) {
        // A part of another version: the whole request's bytes are still of one.
        if (claim->part) {
            drop(ticket);
            return Head::unwanted;
        }
        if (handedOut_) {
            fail();
            return Head::changed;
        }
        // Nothing of the first version went to the reader: the new one is the segment now.
        restart();
        if (start != 0)
            return Head::failedTry;
        claims_.push_back({.ticket = ticket});
        parts_.front().owner = ticket;
        claim = &claims_.back();
    }
    // A part's own request must bring its part from where it was asked; a whole request may begin
    // before, at bytes that arrived already (they are skipped), but never after.
    const Part& part = parts_[partAt(claim->asked)];
    const bool placed = claim->part ? start == claim->asked : start <= part.received();
    if (!placed) {
        rangesRefused_ = true;
        if (claim->part) {
            drop(ticket);
            return Head::unwanted;
        }
        fromTheStart_ = true;
        return Head::failedTry;
    }
    claim->at = start;
    claim->taking = true;
    claim->confirmed = true;
    if (!size_ && total) {
        size_ = total;
        parts_.back().end = *total;
    }
    if (etag_.empty() && lastModified_.empty()) {
        etag_ = answer.etag;
        lastModified_ = answer.lastModified;
    }
    if (!claim->part && parts_.size() == 1 && planned_ > 1)
        split(ticket);
    return Head::take;
}

void SegmentParts::Book::split(Ticket ticket)
{
    // Only what can be asked for again as that version, of a size worth splitting.
    if (!size_ || *size_ < partsFrom || rangesRefused_ || rangeValidator(etag_, lastModified_).empty())
        return;
    const std::uint64_t size = *size_;
    const std::uint64_t count = std::min<std::uint64_t>(planned_, size / smallestPart);
    if (count < 2)
        return;
    parts_.front().end = size / count;
    parts_.front().owner = ticket;
    for (std::uint64_t n = 1; n < count; ++n) {
        const std::uint64_t from = size * n / count;
        parts_.push_back({.from = from, .end = size * (n + 1) / count, .base = from, .ownRequest = true});
    }
}

bool SegmentParts::Book::bringsFrom(size_t index, std::uint64_t at, Ticket ticket) const
{
    for (size_t later = index; later < parts_.size(); ++later) {
        const Part& part = parts_[later];
        if (part.done())
            continue;
        // Another's, unless that one's answer may yet leave the part to this one.
        if (part.owner && *part.owner != ticket) {
            const Claim* other = claimOf(*part.owner);
            if (other == nullptr || other->confirmed)
                continue;
            return true;
        }
        // Its own, or one left to a whole request, or a part not yet asked for that it has reached
        // the beginning of.
        if (part.owner || !comesAlone(part) || (later == index && at == part.received()))
            return true;
    }
    return false;
}

bool SegmentParts::Book::comesAlone(const Part& part) const
{
    return part.ownRequest && !rangesRefused_ && !encoded_;
}

SegmentParts::Taken SegmentParts::Book::walk(
    const Claim& claim, size_t count, std::vector<Append>* appends, std::uint64_t& at) const
{
    Taken taken;
    at = claim.at;
    const size_t ownPart = partAt(claim.asked);
    for (size_t used = 0; used < count;) {
        const size_t index = partAt(at);
        const Part& part = parts_[index];
        // More than the segment, past a part's own range, or nothing left from here on for a
        // whole request to bring: none of the rest is wanted.
        if ((size_ && at >= *size_) || (claim.part ? index != ownPart : !bringsFrom(index, at, claim.ticket))) {
            taken.end = true;
            break;
        }
        const size_t left = count - used;
        // In another's hands, or broken off and to go on with a request of its own: a whole request
        // that has more to bring beyond waits until it has come, having taken what came before.
        const Claim* other = part.owner && *part.owner != claim.ticket ? claimOf(*part.owner) : nullptr;
        const bool resumesAlone = !part.owner && comesAlone(part) && at == part.from && part.received() > part.from;
        if (other != nullptr || resumesAlone) {
            // Until that request's answer tells whether it brings its part, nothing of the chunk
            // is taken: the part may yet be this one's to bring.
            if ((other != nullptr && !other->confirmed) || used == 0)
                return {.pause = true};
            at += count - used; // the rest of the chunk is that part's
            break;
        }
        if (at < part.received()) {
            // Arrived already, as the same version: skipped.
            const auto skipped = static_cast<size_t>(std::min<std::uint64_t>(left, part.received() - at));
            used += skipped;
            at += skipped;
            continue;
        }
        if (at > part.received()) {
            taken.end = true; // a gap it cannot fill: a request of its own brings the part
            break;
        }
        const auto piece = static_cast<size_t>(std::min<std::uint64_t>(left, part.end - at));
        if (appends != nullptr)
            appends->push_back({index, used, piece});
        taken.kept += piece;
        used += piece;
        at += piece;
    }
    return taken;
}

SegmentParts::Taken SegmentParts::Book::place(Ticket ticket, size_t count) const
{
    const Claim* claim = claimOf(ticket);
    if (claim == nullptr || !claim->taking || state_ != State::fetching)
        return {.end = true};
    std::uint64_t at = 0;
    return walk(*claim, count, nullptr, at);
}

SegmentParts::Taken SegmentParts::Book::take(Ticket ticket, std::string_view bytes)
{
    Claim* claim = claimOf(ticket);
    if (claim == nullptr || !claim->taking || state_ != State::fetching)
        return {.end = true};
    std::vector<Append> appends;
    std::uint64_t at = 0;
    const Taken taken = walk(*claim, bytes.size(), &appends, at);
    if (taken.pause) {
        claim->pausedWith = bytes.size();
        return taken;
    }
    claim->pausedWith = 0;
    claim->at = at;
    for (const Append& append : appends) {
        Part& part = parts_[append.part];
        if (!part.owner) {
            // A part a whole request reaches before its own request starts is that one's.
            part.owner = ticket;
            part.ownRequest = false;
        }
        if (!part.arrived)
            part.arrived = std::make_unique<ArrivedBytes>();
        part.arrived->append(bytes.substr(append.offset, append.length));
    }
    // Parts that have come are in nobody's hands.
    for (Part& part : parts_) {
        if (part.owner == ticket && part.done())
            part.owner.reset();
    }
    if (std::ranges::all_of(parts_, &Part::done) && size_ != 0)
        state_ = State::whole;
    if (taken.end || state_ == State::whole)
        claim->taking = false;
    return taken;
}

bool SegmentParts::Book::blocked(Ticket ticket) const
{
    const Claim* claim = claimOf(ticket);
    return claim != nullptr && claim->pausedWith > 0 && place(ticket, claim->pausedWith).pause;
}

void SegmentParts::Book::forget(Ticket ticket)
{
    std::erase_if(claims_, [&](const Claim& claim) { return claim.ticket == ticket; });
}

void SegmentParts::Book::drop(Ticket ticket)
{
    for (Part& part : parts_) {
        if (part.owner == ticket) {
            part.owner.reset();
            part.ownRequest = false;
        }
    }
    forget(ticket);
}

void SegmentParts::Book::restart()
{
    parts_.clear();
    parts_.emplace_back();
    claims_.clear();
    size_.reset();
    etag_.clear();
    lastModified_.clear();
    planned_ = 1;
}

void SegmentParts::Book::fail()
{
    state_ = State::failed;
    claims_.clear();
    for (Part& part : parts_)
        part.owner.reset();
}

SegmentParts::State SegmentParts::Book::ended(Ticket ticket, Ending ending, Clock::time_point again, int attempts)
{
    const Claim* found = claimOf(ticket);
    if (found == nullptr || state_ != State::fetching)
        return state_;
    const Claim claim = *found;
    forget(ticket);
    // An answer that told no size has it all when it ends as its server meant it.
    if (ending == Ending::clean && !claim.part && claim.taking && !size_) {
        size_ = claim.at;
        parts_.back().end = claim.at;
    }
    // A part refused for good: its server gives none. A range that ends as its server meant it
    // but short of what its answer said, the second time: its server does not give them whole.
    if (ending == Ending::final && claim.part)
        rangesRefused_ = true;
    const bool cameShort = ending == Ending::clean && claim.taking && claim.asked > 0
        && std::ranges::any_of(parts_, [&](const Part& part) { return part.owner == ticket && !part.done(); });
    if (cameShort && ++shortRanges_ >= 2) {
        rangesRefused_ = true;
        fromTheStart_ = true;
    }
    // What it was to bring and did not is asked for again, from where it is.
    for (Part& part : parts_) {
        if (part.owner != ticket)
            continue;
        part.owner.reset();
        if (part.done())
            continue;
        if (ending == Ending::refused)
            --part.tries; // no try spent
        part.due = again;
        const bool spent = ending == Ending::final || (ending != Ending::refused && part.tries >= attempts);
        if (!spent)
            continue;
        if (claim.part) {
            // A part that cannot be had as its own comes with a whole request's bytes.
            part.ownRequest = false;
            part.due = {};
        } else {
            fail();
            return state_;
        }
    }
    if (std::ranges::all_of(parts_, &Part::done)) {
        state_ = State::whole;
        // Nothing at all is no segment: asked for again.
        if (size_ == 0) {
            Part& only = parts_.front();
            state_ = only.tries >= attempts ? State::failed : State::fetching;
            size_.reset();
            only.end = toTheEnd;
            only.due = again;
        }
    }
    return state_;
}

std::string SegmentParts::Book::piece(std::uint64_t offset, size_t most)
{
    const Part& part = parts_[partAt(offset)];
    if (offset < part.base || offset >= part.received())
        return {};
    handedOut_ = true;
    const auto skip = static_cast<size_t>(offset - part.base);
    return part.arrived->front(skip + most).substr(skip);
}

bool SegmentParts::Book::has(std::uint64_t offset) const
{
    return offset < parts_[partAt(offset)].received();
}

bool SegmentParts::Book::passed(std::uint64_t offset) const
{
    return offset < parts_[partAt(offset)].base;
}

size_t SegmentParts::Book::letGo(std::uint64_t offset)
{
    size_t gone = 0;
    for (Part& part : parts_) {
        if (part.base >= offset)
            break;
        const auto count = static_cast<size_t>(std::min(offset, part.received()) - part.base);
        if (count > 0) {
            part.arrived->drop(count);
            part.base += count;
            gone += count;
        }
    }
    return gone;
}

size_t SegmentParts::Book::heldIn(size_t part) const
{
    return part < parts_.size() ? parts_[part].heldBytes() : 0;
}

size_t SegmentParts::Book::held() const
{
    size_t bytes = 0;
    for (const Part& part : parts_)
        bytes += part.heldBytes();
    return bytes;
}

SegmentParts::SegmentParts() = default;
SegmentParts::SegmentParts(SegmentParts&&) noexcept = default;
SegmentParts& SegmentParts::operator=(SegmentParts&&) noexcept = default;
SegmentParts::~SegmentParts() = default;

SegmentParts::Book& SegmentParts::book()
{
    if (!book_)
        book_ = std::make_unique<Book>();
    return *book_;
}

void SegmentParts::planParts(size_t count)
{
    book().planned_ = count;
}

bool SegmentParts::begun() const
{
    return book_ && book_->nextTicket_ > 0;
}

std::optional<SegmentParts::Request> SegmentParts::next(Clock::time_point now, bool parts, Clock::time_point& due)
{
    return book().next(now, parts, due);
}

SegmentParts::Head SegmentParts::head(Ticket ticket, const AnswerHead& answer)
{
    return book_ ? book_->head(ticket, answer) : Head::unwanted;
}

SegmentParts::Taken SegmentParts::place(Ticket ticket, size_t count) const
{
    return book_ ? book_->place(ticket, count) : Taken {.end = true};
}

SegmentParts::Taken SegmentParts::take(Ticket ticket, std::string_view bytes)
{
    return book_ ? book_->take(ticket, bytes) : Taken {.end = true};
}

bool SegmentParts::blocked(Ticket ticket) const
{
    return book_ && book_->blocked(ticket);
}

SegmentParts::State SegmentParts::ended(Ticket ticket, Ending ending, Clock::time_point again, int attempts)
{
    return book_ ? book_->ended(ticket, ending, again, attempts) : State::fetching;
}

bool SegmentParts::isPart(Ticket ticket) const
{
    return book_ && book_->isPart(ticket);
}

int SegmentParts::tries(Ticket ticket) const
{
    return book_ ? book_->tries(ticket) : 0;
}

bool SegmentParts::waiting() const
{
    return !book_ || book_->waiting();
}

void SegmentParts::abandon()
{
    book().fail();
}

SegmentParts::State SegmentParts::state() const
{
    return book_ ? book_->state_ : State::fetching;
}

std::optional<std::uint64_t> SegmentParts::size() const
{
    return book_ ? book_->size_ : std::nullopt;
}

bool SegmentParts::rangesRefused() const
{
    return book_ && book_->rangesRefused_;
}

bool SegmentParts::encoded() const
{
    return book_ && book_->encoded_;
}

std::string SegmentParts::piece(std::uint64_t offset, size_t most)
{
    return book_ ? book_->piece(offset, most) : std::string();
}

bool SegmentParts::has(std::uint64_t offset) const
{
    return book_ && book_->has(offset);
}

bool SegmentParts::passed(std::uint64_t offset) const
{
    return book_ && book_->passed(offset);
}

size_t SegmentParts::letGo(std::uint64_t offset)
{
    return book_ ? book_->letGo(offset) : 0;
}

size_t SegmentParts::held() const
{
    return book_ ? book_->held() : 0;
}

size_t SegmentParts::heldIn(size_t part) const
{
    return book_ ? book_->heldIn(part) : 0;
}

size_t SegmentParts::partAt(std::uint64_t offset) const
{
    return book_ ? book_->partAt(offset) : 0;
}

std::optional<size_t> SegmentParts::partOf(Ticket ticket) const
{
    return book_ ? book_->partOf(ticket) : std::nullopt;
}

} // namespace mirevan::hls
