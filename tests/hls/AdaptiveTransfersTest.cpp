#include "hls/AdaptiveTransfers.h"

#include "hls/SegmentFetcher.h"
#include "web/HostileServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace mirevan::hls;
using Clock = AdaptiveTransfers::Clock;
using Reason = TransferChange::Reason;

namespace {

// The counts of `windows` windows of a second in which the link brings `throughput(count)` bytes
// per second, every transfer at work.
std::vector<size_t> countsOver(int windows, const std::function<double(size_t count)>& throughput)
{
    AdaptiveTransfers transfers(8, 32);
    Clock::time_point now {};
    transfers.look(now, false);
    std::vector<size_t> counts;
    for (int window = 0; window < windows; ++window) {
        counts.push_back(transfers.count());
        const auto length = transfers.windowLength();
        transfers.received(static_cast<std::uint64_t>(throughput(transfers.count()) * length.count() / 1000));
        now += length;
        transfers.look(now, false);
    }
    return counts;
}

} // namespace

TEST(AdaptiveTransfers, DoublesWhileMoreTransfersPayAndStepsBackWhenTheyDoNot)
{
    struct Case
    {
        const char* link;
        std::function<double(size_t)> throughput;
        std::vector<size_t> counts; // of the first six windows
    };
    // The first window, the transfers' start, decides nothing.
    const std::vector<Case> cases {
        {"each transfer held to 1 MB/s", [](size_t count) { return count * 1e6; }, {8, 8, 16, 32, 32, 32}},
        {"10 MB/s in all", [](size_t) { return 10e6; }, {8, 8, 16, 8, 8, 8}},
        {"20 transfers' worth", [](size_t count) { return std::min<size_t>(count, 20) * 1e6; }, {8, 8, 16, 32, 32, 32}},
        {"5 % more with twice as many", [](size_t count) { return count > 8 ? 10.5e6 : 10e6; }, {8, 8, 16, 8, 8, 8}},
        {"less with more", [](size_t count) { return count > 16 ? 5e6 : count * 1e6; }, {8, 8, 16, 32, 16, 16}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.link);
        EXPECT_EQ(countsOver(6, each.throughput), each.counts);
    }
    // A count that did not pay is tried again once it has settled, and judged on longer windows.
    const std::vector<size_t> later = countsOver(40, [](size_t) { return 10e6; });
    const size_t settled = AdaptiveTransfers::settle / AdaptiveTransfers::window;
    const auto again = static_cast<size_t>(std::find(later.begin() + 4, later.end(), 16u) - later.begin());
    EXPECT_EQ(again, 3 + settled); // back to 8 after window 2, then 30 windows of a second
    EXPECT_EQ(later.at(again + 1), 8u);
}

TEST(AdaptiveTransfers, TheFirstClimbIsJudgedOnRoundsOfTheCount)
{
    // Segments that each take a tenth of a second, most of it waiting for the first byte.
    AdaptiveTransfers transfers(8, 32);
    Clock::time_point now {};
    transfers.look(now, false);
    const auto round = [&](size_t count) {
        for (size_t ended = 0; ended < count; ++ended)
            transfers.finished();
        now += std::chrono::milliseconds(100);
        transfers.received(count * 100'000);
        return transfers.look(now, false);
    };
    EXPECT_EQ(round(8), std::nullopt); // the start
    for (const size_t count : {8, 16, 32}) {
        EXPECT_EQ(transfers.count(), count);
        transfers.received(count * 100'000);
        for (size_t ended = 0; ended + 1 < count; ++ended)
            transfers.finished();
        now += std::chrono::milliseconds(100);
        EXPECT_EQ(transfers.look(now, false), std::nullopt); // one of the round has not ended
        transfers.finished();
        EXPECT_EQ(transfers.look(now, false).has_value(), count < 32);
    }
    // At the most the climb is over: a round decides nothing.
    EXPECT_EQ(round(32), std::nullopt);
}

TEST(AdaptiveTransfers, WindowsWithTransfersLeftIdleDecideNothing)
{
    AdaptiveTransfers transfers(8, 32);
    Clock::time_point now {};
    transfers.look(now, true);
    for (int window = 0; window < 5; ++window) {
        transfers.received(10'000'000);
        // Idle a fifth of each window: no work, or paused for the budget or a rate.
        now += std::chrono::milliseconds(200);
        EXPECT_EQ(transfers.look(now, false), std::nullopt);
        now += std::chrono::milliseconds(800);
        EXPECT_EQ(transfers.look(now, true), std::nullopt);
    }
    EXPECT_EQ(transfers.count(), 8u);
}

TEST(AdaptiveTransfers, ARefusalHoldsTheCountBelowWhatDrewItForAWhile)
{
    AdaptiveTransfers transfers(8, 32);
    Clock::time_point now {};
    transfers.look(now, false);
    transfers.refused(now, 6);
    EXPECT_EQ(transfers.count(), 6u);
    const auto windowLater = [&] {
        transfers.received(6'000'000);
        now += transfers.windowLength();
        return transfers.look(now, false);
    };
    windowLater(); // the window begins again after a refusal
    while (now + AdaptiveTransfers::window < Clock::time_point {} + AdaptiveTransfers::settle)
        EXPECT_EQ(windowLater(), std::nullopt);
    const auto change = windowLater();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->reason, Reason::more);
    EXPECT_EQ(change->to, 12u);
}

TEST(AdaptiveTransfers, TheLogSaysWhatDecided)
{
    EXPECT_EQ(transferChangeText({.host = "http://cdn:80",
                  .from = 16,
                  .to = 32,
                  .reason = Reason::more,
                  .throughput = 24 << 20,
                  .compared = 12 << 20}),
        "transfers to http://cdn:80: 32 (were 16; 24.0 MB/s with 16, 12.0 MB/s with fewer)");
    EXPECT_EQ(transferChangeText({.host = "http://cdn:80",
                  .from = 16,
                  .to = 8,
                  .reason = Reason::fewer,
                  .throughput = 10 << 20,
                  .compared = 10 << 20}),
        "transfers to http://cdn:80: 8 (were 16; 10.0 MB/s with 16, 10.0 MB/s with 8)");
    EXPECT_EQ(
        transferChangeText({.host = "http://cdn:80", .from = 7, .to = 6, .reason = Reason::refused, .status = 503}),
        "http://cdn:80 answered 503 with 7 transfers at once: at most 6 from now on");
}

namespace {

// Segments of 64 KiB from a server on 127.0.0.1, paced as a CDN paces them: each connection held
// to 256 KiB/s (`perConnection`), or all of them together to 1 MiB/s; one that answers 503 at
// once to a seventh request while six are under way (`mostAtOnce`).
class PacedServer
{
public:
    static constexpr size_t segmentSize = 64 * 1024;

    enum class Pace
    {
        perConnection,
        inAll,
    };

    explicit PacedServer(Pace pace, int mostAtOnce = 0)
        : pace_(pace)
        , mostAtOnce_(mostAtOnce)
    { }

    std::vector<std::string> urls(int count) const
    {
        std::vector<std::string> list;
        for (int n = 0; n < count; ++n)
            list.push_back(server_.url("/" + std::to_string(n)));
        return list;
    }
    static std::string bytesOf(size_t n) { return std::string(segmentSize, static_cast<char>('a' + n % 26)); }
    int refusals() const { return refusals_; }

private:
    void serve(const HostileServer::Request& request, HostileServer::Connection& connection)
    {
        const int now = ++atOnce_;
        if (mostAtOnce_ > 0 && now > mostAtOnce_) {
            ++refusals_;
            connection.send(HostileServer::head(503, "text/plain", 4) + "busy");
            --atOnce_;
            return;
        }
        const std::string bytes = bytesOf(std::stoul(request.path().substr(1)));
        connection.send(HostileServer::head(200, "video/mp2t", bytes.size()));
        constexpr size_t piece = 4096;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            // 256 KiB/s: 16 ms a piece for each connection, or 4 ms for all of them in turns.
            if (pace_ == Pace::inAll)
                std::this_thread::sleep_until(nextTurn());
            if (!connection.pause(std::chrono::milliseconds(pace_ == Pace::perConnection ? 16 : 0))
                || !connection.send(std::string_view(bytes).substr(at, piece)))
                break;
        }
        --atOnce_;
    }

    // Every piece waits for a turn of its own, a request's first too. Turns a loaded machine
    // woke late for are made up (up to 10 ms of them), so the total holds whatever the scheduler
    // does and more transfers cannot add to it.
    std::chrono::steady_clock::time_point nextTurn()
    {
        std::lock_guard lock(turn_);
        const auto turn = std::max(next_, std::chrono::steady_clock::now() - std::chrono::milliseconds(10));
        next_ = turn + std::chrono::microseconds(3906);
        return turn;
    }

    Pace pace_;
    int mostAtOnce_;
    std::atomic<int> atOnce_ = 0;
    std::atomic<int> refusals_ = 0;
    std::mutex turn_;
    std::chrono::steady_clock::time_point next_ {};
    // Last: it stops, and its connections end, before what they use goes.
    HostileServer server_ {[this](const HostileServer::Request& request, HostileServer::Connection& connection) {
        serve(request, connection);
    }};
};

// Fetches and reads `count` segments of `server` with the count adapting from 8; every segment
// must come whole. The changes of the count, in order.
std::vector<TransferChange> fetchAdapting(PacedServer& server, int count)
{
    std::mutex mutex;
    std::vector<TransferChange> changes;
    FetchSettings settings;
    settings.adaptive = true;
    settings.backoff = std::chrono::milliseconds(10);
    settings.onTransfers = [&](const TransferChange& change) {
        std::lock_guard lock(mutex);
        changes.push_back(change);
    };
    {
        SegmentFetcher fetcher(settings);
        const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), server.urls(count), true);
        for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
            std::string bytes;
            for (;;) {
                const SegmentPiece piece = fetcher.read({playlist, i}, bytes.size());
                EXPECT_EQ(piece.failedStatus, 0) << i;
                if (piece.failedStatus != 0)
                    break;
                bytes += piece.bytes;
                if (piece.finished)
                    break;
            }
            EXPECT_TRUE(bytes == PacedServer::bytesOf(i)) << i;
            fetcher.release({playlist, i});
        }
    }
    std::lock_guard lock(mutex);
    return changes;
}

std::string traceOf(const std::vector<TransferChange>& changes)
{
    std::string trace;
    for (const TransferChange& change : changes)
        trace += transferChangeText(change) + "\n";
    return trace;
}

} // namespace

TEST(AdaptiveFetch, WhereEachConnectionIsHeldToARateTheCountRises)
{
    // About 25 MiB: 2 MiB/s with 8 transfers, 8 MiB/s with 32.
    PacedServer server(PacedServer::Pace::perConnection);
    const auto changes = fetchAdapting(server, 400);
    SCOPED_TRACE(traceOf(changes));
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[0].from, 8u);
    EXPECT_EQ(changes[0].to, 16u);
    // Sixteen paid, and the count stayed above what it started with.
    EXPECT_EQ(changes[1].from, 16u);
    EXPECT_EQ(changes[1].reason, Reason::more);
    EXPECT_GT(changes.back().to, 8u);
    EXPECT_GT(changes[1].throughput, changes[1].compared * 1.1);
}

TEST(AdaptiveFetch, WhereTheTotalIsFixedTheCountStaysLow)
{
    // 6 MiB at 1 MiB/s in all, a total eight transfers reach even on a loaded machine: sixteen
    // bring no more.
    PacedServer server(PacedServer::Pace::inAll);
    const auto changes = fetchAdapting(server, 96);
    SCOPED_TRACE(traceOf(changes));
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[1].reason, Reason::fewer);
    EXPECT_LE(changes.back().to, 8u);
    for (const TransferChange& change : changes)
        EXPECT_LE(change.to, 16u);
}

TEST(AdaptiveFetch, AServerThatRefusesASeventhSettlesAtSixWithoutAFailedSegment)
{
    PacedServer server(PacedServer::Pace::perConnection, 6);
    const auto changes = fetchAdapting(server, 96);
    SCOPED_TRACE(traceOf(changes));
    EXPECT_GT(server.refusals(), 0);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().reason, Reason::refused);
    EXPECT_LE(changes.back().to, 6u);
}
