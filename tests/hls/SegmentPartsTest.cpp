/*
 * Plays a server and a fetcher against SegmentParts by hand, with no network, to check that a
 * segment arrives complete, in order and from one version. A typical scenario takes a request from
 * next(), answers it through head(), pours bytes in with take(), closes it with ended(), and
 * compares what the reader gets with the source bytes. The ticket of a request ties those calls
 * together. Progress lives in the SegmentParts inside a Driver, so table cases build a fresh
 * Driver for every row.
 */
#include "hls/SegmentParts.h"

#include <gtest/gtest.h>

#include <string>

using namespace mirevan::hls;
using Ending = SegmentParts::Ending;
using Head = SegmentParts::Head;
using State = SegmentParts::State;

namespace {

constexpr int attempts = 3;

// The pattern repeats only every 251 bytes, a prime, so a piece put at an offset wrong by a power
// of two, such as a 16 KiB chunk, compares unequal. Version 0 starts 0, 31, 62; version 1 starts
// 101, 132, 163. Versions 1 and 2 differ at every index, so a mix of them shows up too.
std::string bytesOf(size_t size, int version = 0)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + static_cast<size_t>(version) * 101) % 251);
    return bytes;
}

// A 206 for bytes [first, last] of `size`, of version `etag`.
AnswerHead partial(std::uint64_t first, std::uint64_t last, std::uint64_t size, std::string etag = "\"a\"")
{
    // Both ends of a range are inclusive, hence the + 1: partial(0, size - 1, size) tells a length
    // of size.
    return {
        .status = 206, .range = ContentRange {first, last, size}, .length = last - first + 1, .etag = std::move(etag)};
}

AnswerHead whole(std::uint64_t size, std::string etag = "\"a\"")
{
    return {.status = 200, .length = size, .etag = std::move(etag)};
}

// A segment's requests as the fetcher makes them, against an answering function.
struct Driver
{
    SegmentParts parts;
    // Read once and never advanced by the tests, so a retry has to be due at the same moment its
    // predecessor ended.
    SegmentParts::Clock::time_point now = SegmentParts::Clock::now();

    std::optional<SegmentParts::Request> next(bool partsWanted = true)
    {
        auto due = SegmentParts::Clock::time_point::max();
        return parts.next(now, partsWanted, due);
    }
    // Everything the reader can have, from `offset` on, as it reads it.
    std::string read(std::uint64_t offset = 0)
    {
        // Reading uses the bytes up: after each piece, letGo() is told the position reached. A
        // later read must therefore start at the count already read, as the callers do with
        // read(read.size()), and not at 0 again.
        std::string bytes;
        while (parts.has(offset + bytes.size())) {
            std::string piece = parts.piece(offset + bytes.size(), 100 * 1024);
            bytes += piece;
            parts.letGo(offset + bytes.size());
        }
        return bytes;
    }
    // A segment of `size` that its first answer has split into two: that request, and the second
    // part's.
    std::pair<SegmentParts::Request, SegmentParts::Request> splitInTwo(std::uint64_t size)
    {
        // The plan has to be set before the first answer, since head() is where the size and the
        // validator become known and the second part's request can appear.
        parts.planParts(2);
        const auto first = next();
        EXPECT_EQ(parts.head(first->ticket, partial(0, size - 1, size)), Head::take);
        const auto second = next();
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this
        // function must return a pair. The empty Request stands in so that the caller still gets
        // something to fail on.
        EXPECT_TRUE(second);
        return {*first, second.value_or(SegmentParts::Request {})};
    }
    // Feeds `bytes` in chunks of 16 KiB as libcurl would, until the request is paused or ended.
    SegmentParts::Taken feed(SegmentParts::Ticket ticket, std::string_view bytes)
    {
        SegmentParts::Taken last;
        for (size_t at = 0; at < bytes.size(); at += 16 * 1024) {
            last = parts.take(ticket, bytes.substr(at, 16 * 1024));
            // Bytes after a pause or an end are not offered. After a pause the caller must offer
            // the refused chunk again itself.
            if (last.pause || last.end)
                return last;
        }
        return last;
    }
};

} // namespace

TEST(SegmentParts, TheFirstRequestAsksForAllOfItAsTheTranscoderDoes)
{
    Driver driver;
    const auto first = driver.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->from, 0u);
    EXPECT_FALSE(first->last);
    EXPECT_TRUE(first->ifRange.empty());
    EXPECT_FALSE(driver.next()) << "one request at a time until its answer tells the size";
}

TEST(SegmentParts, WholeIsACountOfBytesAgainstTheToldSize)
{
    // How the first answer ends, and what the segment then is: whole only when every byte told
    // came; otherwise asked again from where it broke, of the same version.
    constexpr size_t size = 300 * 1024;
    const std::string data = bytesOf(size);
    struct Case
    {
        const char* name;
        AnswerHead head;
        size_t sent;
        Ending ending;
        State state;
    };
    // With 300 KiB, the broken 200 sends 102400 of 307200 bytes, so its retry must start at
    // 102400. The half 206 ends just as cleanly as the full one and differs only in its count,
    // 153600.
    for (const Case& test : {
             Case {"a 206 that sends all", partial(0, size - 1, size), size, Ending::clean, State::whole},
             Case {"a 200 that sends all", whole(size), size, Ending::clean, State::whole},
             // A close-delimited 206 ends "cleanly" whatever came: only the count tells.
             Case {"a 206 that sends half", partial(0, size - 1, size), size / 2, Ending::clean, State::fetching},
             Case {"a 200 that breaks", whole(size), size / 3, Ending::broken, State::fetching},
             Case {"an answer of unknown size", {.status = 200, .etag = "\"a\""}, size, Ending::clean, State::whole},
         }) {
        SCOPED_TRACE(test.name);
        Driver driver;
        const auto first = driver.next();
        ASSERT_EQ(driver.parts.head(first->ticket, test.head), Head::take);
        driver.feed(first->ticket, std::string_view(data).substr(0, test.sent));
        // With a told size, the ending alone does not decide: a clean one after half the bytes
        // still leaves the segment fetching.
        EXPECT_EQ(driver.parts.ended(first->ticket, test.ending, driver.now, attempts), test.state);
        std::string read = driver.read();
        if (test.state == State::fetching) {
            EXPECT_NE(driver.parts.state(), State::whole);
            const auto again = driver.next();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->from, test.sent);
            EXPECT_EQ(again->ifRange, "\"a\"");
            // The retry's answer covers only the rest, while its range still names the full size,
            // which has to agree with the first answer's.
            ASSERT_EQ(driver.parts.head(again->ticket, partial(test.sent, size - 1, size)), Head::take);
            driver.feed(again->ticket, std::string_view(data).substr(test.sent));
            read += driver.read(read.size());
        }
        // In the retried cases ended() was not called for the second request: taking the last
        // missing byte is enough to make the segment whole.
        EXPECT_EQ(driver.parts.state(), State::whole);
        // For the answer of unknown size, this can only come from counting what arrived before the
        // clean ending.
        EXPECT_EQ(driver.parts.size(), size);
        EXPECT_TRUE(read == data);
    }
}

TEST(SegmentParts, AnEmptyAnswerIsNoSegment)
{
    Driver driver;
    // A told size of 0 is met by 0 bytes, so counting alone would call it whole. Instead every
    // such answer uses up a try, and after the last of them the segment has failed.
    for (int tries = 1; tries <= attempts; ++tries) {
        const auto request = driver.next();
        ASSERT_TRUE(request) << tries;
        EXPECT_EQ(request->from, 0u);
        ASSERT_EQ(driver.parts.head(request->ticket, whole(0)), Head::take);
        driver.parts.ended(request->ticket, Ending::clean, driver.now, attempts);
    }
    EXPECT_EQ(driver.parts.state(), State::failed);
}

TEST(SegmentParts, PartsAreRangesOfTheFirstVersionJoinedInOrder)
{
    constexpr size_t size = 4 << 20;
    const std::string data = bytesOf(size);
    Driver driver;
    driver.parts.planParts(4);
    const auto first = driver.next();
    ASSERT_EQ(driver.parts.head(first->ticket, partial(0, size - 1, size)), Head::take);
    std::vector<SegmentParts::Request> parts;
    // The first request stands for the first quarter, so a plan of four gives three more before
    // next() has nothing left to ask.
    while (const auto request = driver.next())
        parts.push_back(*request);
    ASSERT_EQ(parts.size(), 3u);
    for (size_t n = 0; n < parts.size(); ++n) {
        // For 4 MiB the quarters start at 0, 1048576, 2097152 and 3145728. With n = 0 the request
        // runs from 1048576 to 2097151, one byte short of where the next begins.
        EXPECT_EQ(parts[n].from, size * (n + 1) / 4);
        EXPECT_EQ(parts[n].last, size * (n + 2) / 4 - 1);
        EXPECT_EQ(parts[n].ifRange, "\"a\"");
        // All parts are answered before the first request is fed, since that request would
        // otherwise pause at the second quarter instead of ending there.
        ASSERT_EQ(driver.parts.head(parts[n].ticket, partial(parts[n].from, *parts[n].last, size)), Head::take);
    }
    // The parts' answers confirmed: the whole request ends where the first part ends.
    const SegmentParts::Taken taken = driver.feed(first->ticket, data);
    EXPECT_TRUE(taken.end);
    for (const auto& part : parts)
        driver.feed(part.ticket, std::string_view(data).substr(part.from, *part.last + 1 - part.from));
    EXPECT_EQ(driver.parts.state(), State::whole);
    EXPECT_TRUE(driver.read() == data);
}

TEST(SegmentParts, APartNotGivenAsAskedComesWithTheFirstAnswer)
{
    // Whatever the server does with a part's request, the segment is the first answer's, whole.
    constexpr size_t size = 2 << 20;
    const std::string data = bytesOf(size);
    struct Case
    {
        const char* name;
        AnswerHead head; // of the part's request, for [size / 2, size - 1]
        bool refusesRanges; // whole segments from then on
    };
    // The rows with ranges refused show a server that did not serve the range asked for. The last
    // two served a proper range of something else: one has another validator, the other keeps "a"
    // and is told apart only by its total size.
    for (const Case& test : {
             Case {"a 200: the whole", whole(size), true},
             Case {"another range: from the start", partial(0, size - 1, size), true},
             Case {"a 206 without its range", {.status = 206, .length = size / 2, .etag = "\"a\""}, true},
             Case {"another version", partial(size / 2, size - 1, size, "\"b\""), false},
             Case {"another size", partial(size / 2, size, size + 1), false},
         }) {
        SCOPED_TRACE(test.name);
        Driver driver;
        const auto [first, part] = driver.splitInTwo(size);
        // This verdict from head() is enough to hand the part back to the first request; no
        // ended() follows for the ticket.
        EXPECT_EQ(driver.parts.head(part.ticket, test.head), Head::unwanted);
        EXPECT_EQ(driver.parts.rangesRefused(), test.refusesRanges);
        EXPECT_FALSE(driver.next()) << "no new request: the first goes on";
        EXPECT_FALSE(driver.feed(first.ticket, data).end);
        EXPECT_EQ(driver.parts.state(), State::whole);
        EXPECT_TRUE(driver.read() == data);
    }
}

TEST(SegmentParts, APartRefusedForGoodComesWithTheFirstAnswer)
{
    // A signed link that serves once: the second request is refused.
    constexpr size_t size = 2 << 20;
    const std::string data = bytesOf(size);
    Driver driver;
    const auto [first, part] = driver.splitInTwo(size);
    ASSERT_EQ(driver.parts.head(part.ticket, {.status = 403}), Head::notBytes);
    // A refusal takes two steps: head() only reports that no bytes come, and ended() with a final
    // ending gives the part up. The segment stays fetching because the first request still carries
    // on.
    EXPECT_EQ(driver.parts.ended(part.ticket, Ending::final, driver.now, attempts), State::fetching);
    EXPECT_TRUE(driver.parts.rangesRefused());
    EXPECT_FALSE(driver.feed(first.ticket, data).end);
    EXPECT_EQ(driver.parts.state(), State::whole);
    EXPECT_TRUE(driver.read() == data);
}

TEST(SegmentParts, TheFirstRequestWaitsAtAPartWhoseAnswerHasNotCome)
{
    constexpr size_t size = 2 << 20;
    const std::string data = bytesOf(size);
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given ? "the part comes as asked" : "the part is refused");
        Driver driver;
        const auto [first, part] = driver.splitInTwo(size);
        // Up to the part's start, then nothing more until its answer tells.
        const SegmentParts::Taken upTo = driver.feed(first.ticket, std::string_view(data).substr(0, size / 2));
        // Reaching the border exactly, at byte 1048576, neither pauses nor ends the request; only
        // bytes beyond it raise the question of who delivers them.
        EXPECT_FALSE(upTo.pause || upTo.end);
        EXPECT_TRUE(driver.parts.take(first.ticket, std::string_view(data).substr(size / 2, 1024)).pause);
        EXPECT_TRUE(driver.parts.blocked(first.ticket));
        if (given) {
            ASSERT_EQ(driver.parts.head(part.ticket, partial(size / 2, size - 1, size)), Head::take);
            EXPECT_FALSE(driver.parts.blocked(first.ticket));
            // The same 1024 bytes that were paused above now end the request, because the part's
            // answer has taken over everything from the border on.
            EXPECT_TRUE(driver.parts.take(first.ticket, std::string_view(data).substr(size / 2, 1024)).end);
            driver.feed(part.ticket, std::string_view(data).substr(size / 2));
        } else {
            ASSERT_EQ(driver.parts.head(part.ticket, {.status = 410}), Head::notBytes);
            driver.parts.ended(part.ticket, Ending::final, driver.now, attempts);
            EXPECT_FALSE(driver.parts.blocked(first.ticket));
            // Starts at the border again, including the 1024 bytes offered before the pause: a
            // paused chunk was not consumed, and leaving it out here would lose it.
            EXPECT_FALSE(driver.feed(first.ticket, std::string_view(data).substr(size / 2)).end);
        }
        EXPECT_EQ(driver.parts.state(), State::whole);
        EXPECT_TRUE(driver.read() == data);
    }
}

TEST(SegmentParts, APartThatComesShortGoesOnFromWhereItBroke)
{
    constexpr size_t size = 2 << 20;
    const std::string data = bytesOf(size);
    Driver driver;
    const auto [first, part] = driver.splitInTwo(size);
    ASSERT_EQ(driver.parts.head(part.ticket, partial(size / 2, size - 1, size)), Head::take);
    // Half of its half, then the connection closes: a close-delimited answer ends "cleanly".
    driver.feed(part.ticket, std::string_view(data).substr(size / 2, size / 4));
    EXPECT_EQ(driver.parts.ended(part.ticket, Ending::clean, driver.now, attempts), State::fetching);
    const auto again = driver.next();
    ASSERT_TRUE(again);
    // The part began at 1048576 and got 524288 bytes, so it resumes at 1572864. Its end stays
    // 2097151, the last byte of the segment.
    EXPECT_EQ(again->from, size * 3 / 4);
    EXPECT_EQ(again->last, size - 1);
    ASSERT_EQ(driver.parts.head(again->ticket, partial(size * 3 / 4, size - 1, size)), Head::take);
    driver.feed(again->ticket, std::string_view(data).substr(size * 3 / 4));
    EXPECT_TRUE(driver.feed(first.ticket, data).end);
    EXPECT_EQ(driver.parts.state(), State::whole);
    EXPECT_TRUE(driver.read() == data);
}

TEST(SegmentParts, AnotherVersionIsTheSegmentOnlyUntilItsReaderHasBytes)
{
    // The first answer breaks half-way; the segment has changed on its server meanwhile, and the
    // next try's If-Range brings the new version whole (200).
    constexpr size_t size = 200 * 1024;
    const std::string first = bytesOf(size, 1);
    const std::string second = bytesOf(size, 2);
    for (const bool readerHasBytes : {false, true}) {
        SCOPED_TRACE(readerHasBytes ? "its reader has bytes" : "its reader has none yet");
        Driver driver;
        const auto request = driver.next();
        ASSERT_EQ(driver.parts.head(request->ticket, partial(0, size - 1, size)), Head::take);
        driver.feed(request->ticket, std::string_view(first).substr(0, size / 2));
        // What matters is that reading hands bytes of the old version out and lets them go, so
        // they can no longer be swapped for those of the new one.
        std::string read = readerHasBytes ? driver.read() : std::string();
        driver.parts.ended(request->ticket, Ending::broken, driver.now, attempts);
        const auto again = driver.next();
        ASSERT_EQ(again->ifRange, "\"a\"");
        const Head head = driver.parts.head(again->ticket, whole(size, "\"b\""));
        if (readerHasBytes) {
            EXPECT_EQ(head, Head::changed);
            EXPECT_EQ(driver.parts.state(), State::failed);
            continue;
        }
        // With nothing read yet, the 102400 old bytes are dropped and the new version is taken
        // from its start. The final comparison would fail if any of them stayed.
        ASSERT_EQ(head, Head::take);
        driver.feed(again->ticket, second);
        EXPECT_EQ(driver.parts.state(), State::whole);
        EXPECT_TRUE(driver.read() == second);
    }
}

TEST(SegmentParts, AServerThatAnswersATryFromTheStartIsSkippedToWhereItBroke)
{
    // Asked from where the first try broke, it sends all of it again (200, or 206 from 0): what
    // arrived is skipped, and the reader gets each byte once.
    constexpr size_t size = 200 * 1024;
    const std::string data = bytesOf(size);
    for (const AnswerHead& answer : {whole(size), partial(0, size - 1, size)}) {
        Driver driver;
        const auto request = driver.next();
        ASSERT_EQ(driver.parts.head(request->ticket, whole(size)), Head::take);
        driver.feed(request->ticket, std::string_view(data).substr(0, size / 2));
        std::string read = driver.read();
        driver.parts.ended(request->ticket, Ending::broken, driver.now, attempts);
        const auto again = driver.next();
        EXPECT_EQ(again->from, size / 2);
        // Taken although it starts at 0 and not at 102400 as asked: the validator and the size are
        // unchanged, so the bytes up to there are known to be the same.
        ASSERT_EQ(driver.parts.head(again->ticket, answer), Head::take);
        driver.feed(again->ticket, data);
        read += driver.read(read.size());
        EXPECT_EQ(driver.parts.state(), State::whole);
        EXPECT_TRUE(read == data);
    }
}

TEST(SegmentParts, WithoutAValidatorASegmentIsNotSplit)
{
    constexpr size_t size = 4 << 20;
    Driver driver;
    driver.parts.planParts(4);
    const auto first = driver.next();
    // Without a validator there is nothing to put in If-Range, so parts could come from different
    // versions. The same plan and size with a validator give three more requests in the test of
    // joined parts; here there are none.
    ASSERT_EQ(driver.parts.head(first->ticket, partial(0, size - 1, size, "")), Head::take);
    EXPECT_FALSE(driver.next());
}
