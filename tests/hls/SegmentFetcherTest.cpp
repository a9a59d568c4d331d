#include "hls/SegmentFetcher.h"

#include "web/HostileServer.h"
#include "web/TestServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

using namespace mirevan::hls;

namespace {

// Segment n's bytes: `size` bytes that differ from every other segment's.
std::string segmentBytes(int n, size_t size = 48 * 1024)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + static_cast<size_t>(n) * 7) % 251);
    return bytes;
}

// Segments that behave: /ok/n; /flaky/n answers 500 the first time; /failing/n 500 always;
// /gone/n 404; /stall/n stops half-way through its first answer; /held/n sends its first half and
// the rest only once `letGo` is set; /busy/n answers 429 twice, first with a date to come back
// at, then without a word; /late/n answers only once answerLate() is called.
// Range requests are answered (206).
struct SegmentServer
{
    SegmentServer()
    {
        server.server().Get(R"(/(\w+)/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string kind = request.matches[1];
            const int n = std::stoi(request.matches[2]);
            int hit = 0;
            {
                std::lock_guard lock(mutex);
                hit = ++hits[request.path];
                ranges[request.path] = request.get_header_value("Range");
                agents[request.path] = request.get_header_value("User-Agent");
            }
            changed.notify_all();
            if (kind == "late") {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return lateAnswered; });
            }
            const int now = ++active;
            for (int most = mostActive; now > most && !mostActive.compare_exchange_weak(most, now);)
                ;
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // so that transfers overlap
            --active;
            if (kind == "busy" && hit <= 2) {
                response.status = 429;
                if (hit == 1) {
                    char date[64];
                    const std::time_t soon = std::time(nullptr) + 1;
                    std::tm parts {};
                    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", ::gmtime_r(&soon, &parts));
                    response.set_header("Retry-After", date);
                }
                return;
            }
            if (kind == "gone" || (kind == "flaky" && hit == 1) || kind == "failing") {
                response.status = kind == "gone" ? 404 : 500;
                response.set_content("no", "text/plain");
                return;
            }
            auto bytes = std::make_shared<std::string>(segmentBytes(n));
            const bool stall = kind == "stall" && hit == 1;
            const bool hold = kind == "held";
            response.set_content_provider(bytes->size(), "video/mp2t",
                [this, bytes, stall, hold](size_t offset, size_t length, httplib::DataSink& sink) {
                    const size_t half = bytes->size() / 2;
                    if ((stall || hold) && offset >= half) {
                        if (stall) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                            return false;
                        }
                        while (!letGo)
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    // A range past the end: as far as the segment goes.
                    if (offset >= bytes->size())
                        return false;
                    const size_t piece = (stall || hold) && offset < half ? half - offset : length;
                    return sink.write(bytes->data() + offset, std::min({piece, length, bytes->size() - offset}));
                });
        });
        server.start();
    }

    std::vector<std::string> urls(const std::string& kind, int count)
    {
        std::vector<std::string> list;
        for (int n = 0; n < count; ++n)
            list.push_back(server.url("/" + kind + "/" + std::to_string(n)));
        return list;
    }
    ~SegmentServer()
    {
        // Nothing held keeps the server from stopping, whatever a test got to.
        answerLate();
        letGo = true;
    }
    SegmentServer(const SegmentServer&) = delete;
    SegmentServer& operator=(const SegmentServer&) = delete;

    int hitsOf(const std::string& path)
    {
        std::lock_guard lock(mutex);
        return hits[path];
    }
    void waitForHit(const std::string& path)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return hits[path] > 0; });
    }
    void answerLate()
    {
        {
            std::lock_guard lock(mutex);
            lateAnswered = true;
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed; // a request came, or the late ones may be answered
    bool lateAnswered = false;
    std::map<std::string, int> hits;
    std::map<std::string, std::string> ranges;
    std::map<std::string, std::string> agents;
    std::atomic<int> active {0};
    std::atomic<int> mostActive {0};
    std::atomic<bool> letGo {false};
    // Last: it stops, and its handlers end, before what they count goes.
    TestServer server;
};

// All of a segment from `offset` on, piece by piece, as a reader takes it; the failure status
// instead when it fails.
std::pair<std::string, int> readWhole(SegmentFetcher& fetcher, SegmentId segment, std::string bytes = {})
{
    for (;;) {
        const SegmentPiece piece = fetcher.read(segment, bytes.size());
        if (piece.failedStatus != 0)
            return {bytes, piece.failedStatus};
        bytes += piece.bytes;
        if (piece.finished)
            return {bytes, 0};
    }
}

FetchSettings settings(size_t parallel)
{
    FetchSettings settings;
    settings.parallel = parallel;
    settings.backoff = std::chrono::milliseconds(10);
    settings.stallLimit = std::chrono::seconds(1);
    settings.userAgent = "Lavf/59.27.100";
    return settings;
}

} // namespace

TEST(SegmentFetcher, FetchesInOrderAFewAtATime)
{
    SegmentServer server;
    SegmentFetcher fetcher(settings(4));
    const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), server.urls("ok", 24), true);
    ASSERT_EQ(fetcher.size(playlist), 24u);
    for (size_t i = 0; i < 24; ++i) {
        const auto [bytes, failed] = readWhole(fetcher, {playlist, i});
        ASSERT_EQ(failed, 0) << i;
        EXPECT_EQ(bytes, segmentBytes(static_cast<int>(i))) << i;
        fetcher.release({playlist, i});
    }
    EXPECT_LE(server.mostActive, 4);
    EXPECT_LE(fetcher.mostAtOnce(), 4u);
    EXPECT_GE(fetcher.mostAtOnce(), 2u);
    for (int n = 0; n < 24; ++n)
        EXPECT_EQ(server.hitsOf("/ok/" + std::to_string(n)), 1);
    EXPECT_EQ(server.agents["/ok/0"], "Lavf/59.27.100");
    EXPECT_EQ(fetcher.read({playlist, 24}, 0).failedStatus, 404); // past the end
    EXPECT_EQ(fetcher.read({playlist + 1, 0}, 0).failedStatus, 404); // no such playlist
}

TEST(SegmentFetcher, RetriesBreaksAndServerErrorsButNotClientErrors)
{
    SegmentServer server;
    SegmentFetcher fetcher(settings(4));
    const size_t playlist = fetcher.addPlaylist(fetcher.addClient(),
        {server.server.url("/flaky/0"), server.server.url("/gone/1"), server.server.url("/stall/2"),
            server.server.url("/failing/3")},
        true);

    EXPECT_EQ(readWhole(fetcher, {playlist, 0}), std::make_pair(segmentBytes(0), 0));
    EXPECT_EQ(server.hitsOf("/flaky/0"), 2);

    EXPECT_EQ(readWhole(fetcher, {playlist, 1}).second, 404);
    EXPECT_EQ(server.hitsOf("/gone/1"), 1);

    // Broken half-way: the next try asks for the rest only, and the reader gets each byte once.
    EXPECT_EQ(readWhole(fetcher, {playlist, 2}), std::make_pair(segmentBytes(2), 0));
    EXPECT_EQ(server.hitsOf("/stall/2"), 2);
    // (To its end, or up to its last byte where a first range told its size.)
    EXPECT_TRUE(server.ranges["/stall/2"].starts_with("bytes=" + std::to_string(segmentBytes(2).size() / 2) + "-"))
        << server.ranges["/stall/2"];

    EXPECT_EQ(readWhole(fetcher, {playlist, 3}).second, 500);
    EXPECT_EQ(server.hitsOf("/failing/3"), 3);
}

// A listener on 127.0.0.1 that counts the connections it accepts and closes each at once.
class Closer
{
public:
    Closer()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(socket_, 64);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (int peer; (peer = ::accept(socket_, nullptr, nullptr)) >= 0;) {
                ++accepted;
                ::close(peer);
            }
        });
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer()
    {
        ::shutdown(socket_, SHUT_RDWR);
        thread_.join();
        ::close(socket_);
    }
    int port() const { return port_; }

    std::atomic<int> accepted {0};

private:
    int socket_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(SegmentFetcher, WhatItCannotGetIsHandedBackOnlyTheOriginsRefusalIsAHole)
{
    SegmentServer server;
    struct Case
    {
        std::string url;
        int status;
        bool handedBack;
        std::string reason;
    };
    for (const Case& each : std::vector<Case> {
             {server.server.url("/gone/0"), 404, false, ""},
             {server.server.url("/failing/1"), 500, true, ""},
             {"http://127.0.0.1:1/2", 502, true, "Couldn't connect to server"},
             {"http://segments.invalid/3", 502, true, "Couldn't resolve host name"},
             {server.server.url("/ok/4\tx"), 502, true, "URL using bad/illegal format or missing URL"},
         }) {
        SCOPED_TRACE(each.url);
        SegmentFetcher fetcher(settings(2));
        const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), {each.url}, true);
        const SegmentPiece piece = fetcher.read({playlist, 0}, 0);
        EXPECT_EQ(piece.failedStatus, each.status);
        EXPECT_EQ(piece.handedBack, each.handedBack);
        EXPECT_EQ(piece.failedReason, each.reason);
    }
}

TEST(SegmentFetcher, AServerItCannotReachForALastingCauseGoesToTheTranscoderWithoutATryEach)
{
    // A TLS handshake that always fails: the first segment spends its tries, the rest none.
    Closer closer;
    std::vector<std::string> urls;
    for (int n = 0; n < 10; ++n)
        urls.push_back("https://127.0.0.1:" + std::to_string(closer.port()) + "/" + std::to_string(n));
    SegmentFetcher fetcher(settings(1));
    const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), urls, true);
    for (size_t i = 0; i < urls.size(); ++i) {
        const SegmentPiece piece = fetcher.read({playlist, i}, 0);
        EXPECT_TRUE(piece.handedBack) << i;
        fetcher.release({playlist, i});
    }
    EXPECT_LE(closer.accepted, 6) << "a try for each segment";
}

TEST(SegmentFetcher, TooManyIsWaitedOutAtOneTransfer)
{
    SegmentServer server;
    SegmentFetcher fetcher(settings(1));
    const size_t busy = fetcher.addPlaylist(fetcher.addClient(), {server.server.url("/busy/0")}, true);
    EXPECT_TRUE(readWhole(fetcher, {busy, 0}) == std::make_pair(segmentBytes(0), 0));
    EXPECT_EQ(server.hitsOf("/busy/0"), 3);
}

TEST(SegmentFetcher, AFirstByteMayComeLaterThanAStallIsWaitedFor)
{
    SegmentServer server;
    SegmentFetcher fetcher(settings(2));
    const size_t client = fetcher.addClient();
    const size_t late = fetcher.addPlaylist(client, {server.server.url("/late/0")}, false);
    std::jthread reader([&] { EXPECT_TRUE(readWhole(fetcher, {late, 0}) == std::make_pair(segmentBytes(0), 0)); });
    server.waitForHit("/late/0");
    // Its reader waits for the server: the transcoder is not silent.
    EXPECT_TRUE(fetcher.readerWaits(client));
    // A segment whose server stops sending half-way is given up on after the stall limit, each
    // try: once it has failed, the late one has waited longer than a stall is.
    const size_t stalled = fetcher.addPlaylist(client, {server.server.url("/held/1")}, false);
    EXPECT_NE(readWhole(fetcher, {stalled, 0}).second, 0);
    server.answerLate();
    reader.join();
    EXPECT_EQ(server.hitsOf("/late/0"), 1) << "given up on before its first byte";
    EXPECT_FALSE(fetcher.readerWaits(client));
}

TEST(SegmentFetcher, ReaderGetsBytesBeforeTheSegmentIsWhole)
{
    SegmentServer server;
    SegmentFetcher fetcher(settings(2));
    const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), server.urls("held", 1), true);
    std::string bytes;
    while (bytes.size() < segmentBytes(0).size() / 2) {
        const SegmentPiece piece = fetcher.read({playlist, 0}, bytes.size());
        ASSERT_FALSE(piece.finished);
        bytes += piece.bytes;
    }
    server.letGo = true;
    const auto [rest, failed] = readWhole(fetcher, {playlist, 0}, bytes);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(rest, segmentBytes(0));
}

TEST(SegmentFetcher, EndsItsTransfersWhenDestroyed)
{
    SegmentServer server;
    {
        SegmentFetcher fetcher(settings(3));
        const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), server.urls("stall", 3), true);
        fetcher.read({playlist, 0}, 0); // the first half has come; the transfers now hang
    }
    SUCCEED();
}

namespace {

// Segments of `size` bytes that break: /break/n sends half of its first answer and closes the
// connection, then answers ranges properly; /overstated/n announces more than it sends, every
// time; /wrongpart/n breaks as /break/ does, then answers every range from the segment's start;
// /norange/n breaks as /break/ does, then answers every range with the whole segment (200).
HostileServer::Handler breakingSegments(size_t size)
{
    return [size](const HostileServer::Request& request, HostileServer::Connection& connection) {
        const std::string path = request.path();
        const std::string kind = path.substr(1, path.rfind('/') - 1);
        const std::string bytes = segmentBytes(std::stoi(path.substr(path.rfind('/') + 1)), size);
        std::string range = request.header("Range");
        const size_t from = range.starts_with("bytes=") ? std::stoul(range.substr(6)) : 0;
        if (kind == "overstated") {
            connection.send(HostileServer::head(200, "video/mp2t", size + 100) + bytes);
        } else if (from == 0) {
            connection.send(HostileServer::head(200, "video/mp2t", size) + bytes.substr(0, size / 2));
        } else if (kind == "norange") {
            connection.send(HostileServer::head(200, "video/mp2t", size) + bytes);
        } else {
            const size_t start = kind == "wrongpart" ? 0 : from;
            connection.send(HostileServer::head(206, "video/mp2t", size - start,
                                "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/"
                                    + std::to_string(size) + "\r\n")
                + bytes.substr(start));
        }
    };
}

} // namespace

TEST(SegmentFetcher, ASegmentAReaderHoldsIsTriedAgainHoweverFarTheReaderMovedOn)
{
    // The transcoder reads half of segment 3, opens segment 4, then reads on in segment 3.
    constexpr size_t size = 200 * 1024;
    HostileServer server(breakingSegments(size));
    std::vector<std::string> urls;
    for (int n = 0; n < 12; ++n)
        urls.push_back(server.url((n == 3 ? "/break/" : "/fine/") + std::to_string(n)));
    SegmentFetcher fetcher(settings(2));
    const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), urls, true);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(readWhole(fetcher, {playlist, i}).second, 0);
        fetcher.release({playlist, i});
    }
    const SegmentPiece begun = fetcher.read({playlist, 3}, 0);
    ASSERT_EQ(begun.failedStatus, 0);
    const std::string half = begun.bytes;
    for (size_t i = 4; i < 12; ++i)
        fetcher.read({playlist, i}, 0); // the window moves well past segment 3
    EXPECT_EQ(readWhole(fetcher, {playlist, 3}, half), std::make_pair(segmentBytes(3, size), 0));
    EXPECT_EQ(server.requests("/break/3"), 2);
}

TEST(SegmentFetcher, ASegmentIsFinishedOnlyWhenEveryByteCame)
{
    // /overstated/ announces more than it sends, every time: tried three times, then failed; its
    // reader gets bytes of the right place and never a finished segment. /wrongpart/ answers the
    // try after its break from the segment's start: skipped to where it broke, the reader gets
    // each byte once.
    constexpr size_t size = 100 * 1024;
    HostileServer server(breakingSegments(size));
    SegmentFetcher fetcher(settings(2));
    const size_t playlist = fetcher.addPlaylist(
        fetcher.addClient(), {server.url("/overstated/0"), server.url("/wrongpart/1"), server.url("/break/2")}, true);
    const auto [bytes, failed] = readWhole(fetcher, {playlist, 0});
    EXPECT_EQ(failed, 502); // no answer of the server's: a gateway's
    EXPECT_TRUE(bytes == segmentBytes(0, size).substr(0, bytes.size()));
    EXPECT_EQ(server.requests("/overstated/0"), 3);
    EXPECT_TRUE(readWhole(fetcher, {playlist, 1}) == std::make_pair(segmentBytes(1, size), 0));
    EXPECT_EQ(server.requests("/wrongpart/1"), 2);
    EXPECT_TRUE(readWhole(fetcher, {playlist, 2}) == std::make_pair(segmentBytes(2, size), 0));
}

TEST(SegmentFetcher, UnderARateEachByteIsHandedOverOnceAndCounted)
{
    // Held back for the rate again and again, also while the bytes a server that ignored the
    // range sends again are skipped: the reader gets the segment as it is, and every byte that
    // came is counted.
    constexpr size_t size = 200 * 1024;
    HostileServer server(breakingSegments(size));
    FetchSettings limited = settings(2);
    limited.rateLimit = 512 << 10;
    SegmentFetcher fetcher(limited);
    const size_t playlist
        = fetcher.addPlaylist(fetcher.addClient(), {server.url("/norange/0"), server.url("/fine/1")}, true);
    EXPECT_EQ(readWhole(fetcher, {playlist, 0}), std::make_pair(segmentBytes(0, size), 0));
    EXPECT_EQ(readWhole(fetcher, {playlist, 1}), std::make_pair(segmentBytes(1, size), 0));
    EXPECT_EQ(server.requests("/norange/0"), 2);
    EXPECT_EQ(fetcher.rate().total(), size / 2 + size + size);
}

TEST(SegmentFetcher, HoldsNoMoreThanItsBudgetWhateverTheSegmentsSizes)
{
    // Eight segments of 4 MiB against a budget of 2 MiB, with a reader that stops after its first
    // piece until the others have filled the budget: the transfers pause while it is behind, and
    // what is held stays within the budget and the reader's allowance.
    constexpr size_t size = 4 << 20;
    HostileServer server([](const HostileServer::Request& request, HostileServer::Connection& connection) {
        connection.send(
            HostileServer::head(200, "video/mp2t", size) + segmentBytes(std::stoi(request.path().substr(1)), size));
    });
    std::vector<std::string> urls;
    for (int n = 0; n < 8; ++n)
        urls.push_back(server.url("/" + std::to_string(n)));
    FetchSettings limited = settings(8);
    limited.budget = 2 << 20;
    SegmentFetcher fetcher(limited);
    const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), urls, true);
    std::string first = fetcher.read({playlist, 0}, 0).bytes;
    while (fetcher.mostHeld() + 64 * 1024 < limited.budget)
        std::this_thread::yield();
    for (size_t i = 0; i < 8; ++i) {
        std::string bytes = i == 0 ? std::move(first) : std::string();
        for (;;) {
            const SegmentPiece piece = fetcher.read({playlist, i}, bytes.size());
            ASSERT_EQ(piece.failedStatus, 0);
            bytes += piece.bytes;
            if (piece.finished)
                break;
        }
        EXPECT_TRUE(bytes == segmentBytes(static_cast<int>(i), size)) << i;
        fetcher.release({playlist, i});
    }
    EXPECT_LE(fetcher.mostHeld(), (2u << 20) + (1u << 20));
}

TEST(SegmentFetcher, APlaylistOnlyLookedIntoCostsOneSegment)
{
    SegmentServer server;
    SegmentFetcher fetcher(settings(4));
    const size_t variant = fetcher.addPlaylist(fetcher.addClient(), server.urls("ok", 10), false);
    EXPECT_EQ(readWhole(fetcher, {variant, 0}).second, 0);
    fetcher.release({variant, 0});
    EXPECT_EQ(server.hitsOf("/ok/1"), 0);
    // Read on, it is fetched ahead.
    EXPECT_EQ(readWhole(fetcher, {variant, 1}).second, 0);
    fetcher.release({variant, 1});
    EXPECT_EQ(readWhole(fetcher, {variant, 2}).second, 0);
    EXPECT_GE(fetcher.mostAtOnce(), 2u);
}

namespace {

// Requests the server has had for /ok/ segments.
int okRequests(SegmentServer& server)
{
    std::lock_guard lock(server.mutex);
    int count = 0;
    for (const auto& [path, hits] : server.hits)
        count += path.starts_with("/ok/") ? hits : 0;
    return count;
}

} // namespace

TEST(SegmentFetcher, FetchesAheadAsFarAsTheBudgetAllows)
{
    // 24 segments of 48 KiB, four transfers at once, a reader that has not begun: with room for
    // all, all come (not four ahead of the reader); with room for six, no more than six and the
    // four under way are ever fetched ahead of it, however it reads.
    constexpr size_t segment = 48 * 1024;
    struct Case
    {
        std::uint64_t budget;
        int mostAhead;
    };
    for (const Case& test : {Case {64 << 20, 24}, Case {6 * segment, 6 + 4}}) {
        SCOPED_TRACE(test.budget);
        SegmentServer server;
        FetchSettings limited = settings(4);
        limited.budget = test.budget;
        SegmentFetcher fetcher(limited);
        const size_t client = fetcher.addClient();
        const size_t playlist = fetcher.addPlaylist(client, server.urls("ok", 24), true);
        if (test.mostAhead == 24) {
            // Every segment is started without a reader, and reaches the server.
            EXPECT_TRUE(fetcher.waitUntilAllStarted(client, {}));
            while (okRequests(server) < 24)
                std::this_thread::yield();
        } else {
            while (fetcher.mostHeld() + segment < test.budget)
                std::this_thread::yield();
        }
        for (size_t i = 0; i < 24; ++i) {
            EXPECT_LE(okRequests(server) - static_cast<int>(i), test.mostAhead) << i;
            EXPECT_EQ(readWhole(fetcher, {playlist, i}), std::make_pair(segmentBytes(static_cast<int>(i)), 0));
            fetcher.release({playlist, i});
        }
        EXPECT_EQ(okRequests(server), 24);
        EXPECT_LE(fetcher.mostHeld(), test.budget + 4 * 16 * 1024);
    }
}

TEST(SegmentFetcher, AClientEndsWithoutTheOthers)
{
    // Two lessons share the fetcher: the first is ended while its reader waits for the second
    // half of a segment; the reader gets the stop's status, and the second lesson goes on.
    SegmentServer server;
    SegmentFetcher fetcher(settings(4));
    const size_t first = fetcher.addClient();
    const size_t second = fetcher.addClient();
    const size_t held = fetcher.addPlaylist(first, server.urls("held", 2), true);
    const size_t ok = fetcher.addPlaylist(second, server.urls("ok", 6), true);
    std::string half = fetcher.read({held, 0}, 0).bytes;
    ASSERT_FALSE(half.empty());
    std::thread reader([&] { EXPECT_EQ(readWhole(fetcher, {held, 0}, half).second, stoppedStatus); });
    fetcher.endClient(first);
    reader.join();
    server.letGo = true;
    EXPECT_EQ(fetcher.read({held, 1}, 0).failedStatus, stoppedStatus);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(fetcher.waitUntilAllStarted(first, stopped.get_token()));

    EXPECT_TRUE(fetcher.waitUntilAllStarted(second, {}));
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(readWhole(fetcher, {ok, i}), std::make_pair(segmentBytes(static_cast<int>(i)), 0));
}

namespace {

// Segments of `size` bytes as CDNs serve them, each answer paced to 4 MiB/s so that transfers
// overlap, with an ETag; /<kind>/<n>. "ranged": ranges answered (206) as asked, as far as the
// segment goes, and If-Range honoured. "cut": the same, but the first part asked for that does not
// start at the beginning breaks off half-way. "short": the first such part is a 206 with its
// range but half its body and no length, then a close. "version": the segment changes after its
// first request (another ETag, other bytes); a range whose If-Range names the first is answered
// with the whole new one (200). "once": a signed link that serves once (403 after). "fromzero":
// every range answered from the start ("206 bytes 0-N/N", the whole). "nocr": 206 without
// Content-Range, the whole. "whole": 200 and the whole to any request. Counts the bytes of the
// segments that went out, and the requests.
struct CdnServer
{
    struct Asked
    {
        std::string range;
        std::string ifRange;
    };

    explicit CdnServer(size_t size)
        : size(size)
    { }

    void serve(const HostileServer::Request& request, HostileServer::Connection& connection)
    {
        const std::string path = request.path();
        const std::string kind = path.substr(1, path.rfind('/') - 1);
        const int n = std::stoi(path.substr(path.rfind('/') + 1));
        const std::string range = request.header("Range");
        int hit = 0;
        bool firstPart = false;
        size_t from = 0;
        size_t to = size; // one past the last byte
        if (range.starts_with("bytes=")) {
            from = std::stoul(range.substr(6));
            const std::string last = range.substr(range.find('-') + 1);
            to = last.empty() ? size : std::min(size, std::stoul(last) + 1);
        }
        {
            std::lock_guard lock(mutex);
            asked[path].push_back({range, request.header("If-Range")});
            hit = static_cast<int>(asked[path].size());
            firstPart = from > 0 && parted.insert(path).second;
        }
        const int version = kind == "version" && hit > 1 ? 1 : 0;
        const std::string etag = "\"v" + std::to_string(version) + "\"";
        const std::string bytes = segmentBytes(n + 100 * version, size);
        const std::string ifRange = request.header("If-Range");
        std::string head;
        if (kind == "once" && hit > 1) {
            connection.send(HostileServer::head(403, "text/plain"));
            return;
        }
        if (kind == "whole" || range.empty() || (!ifRange.empty() && ifRange != etag)) {
            from = 0;
            to = size;
            head = HostileServer::head(200, "video/mp2t", size, "ETag: " + etag + "\r\n");
        } else if (kind == "fromzero" || kind == "nocr") {
            from = 0;
            to = size;
            head = HostileServer::head(206, "video/mp2t", size,
                "ETag: " + etag + "\r\n"
                    + (kind == "nocr" ? std::string()
                                      : "Content-Range: bytes 0-" + std::to_string(size - 1) + "/"
                                + std::to_string(size) + "\r\n"));
        } else {
            const std::string contentRange = "Content-Range: bytes " + std::to_string(from) + "-"
                + std::to_string(to - 1) + "/" + std::to_string(size) + "\r\n";
            head = HostileServer::head(206, "video/mp2t", kind == "short" && firstPart ? 0 : to - from,
                "Accept-Ranges: bytes\r\nETag: " + etag + "\r\n" + contentRange);
        }
        if ((kind == "cut" || kind == "short") && firstPart)
            to = from + (to - from) / 2;
        if (!connection.send(head))
            return;
        for (size_t at = from; at < to; at += piece) {
            if ((at > from && !connection.pause(std::chrono::milliseconds(16)))
                || !connection.send(std::string_view(bytes).substr(at, std::min(piece, to - at))))
                return;
            sent += std::min(piece, to - at);
        }
    }

    std::vector<std::string> urls(const std::string& kind, int count, int first = 0) const
    {
        std::vector<std::string> list;
        for (int n = first; n < first + count; ++n)
            list.push_back(server.url("/" + kind + "/" + std::to_string(n)));
        return list;
    }
    std::vector<Asked> askedFor(const std::string& path)
    {
        std::lock_guard lock(mutex);
        return asked[path];
    }

    static constexpr size_t piece = 64 * 1024;
    size_t size;
    std::atomic<std::uint64_t> sent = 0;
    std::mutex mutex;
    std::map<std::string, std::vector<Asked>> asked;
    std::set<std::string> parted;
    // Last: it stops, and its connections end, before what they use goes.
    HostileServer server {[this](const HostileServer::Request& request, HostileServer::Connection& connection) {
                              serve(request, connection);
                          },
        0, 32 * 1024};
};

bool isPart(const CdnServer::Asked& asked)
{
    return !asked.range.ends_with("-");
}

// What the fetcher took in is the segments' bytes and a tenth at most; what the server sent, a
// half at most: a request it ends has bytes under way, and this server writes ahead of a reader
// that shares its two cores (the benchmark measures the wire of a real lesson).
void expectAboutOnce(SegmentFetcher& fetcher, const CdnServer& server, std::uint64_t bytes)
{
    EXPECT_LE(fetcher.rate().total(), bytes * 11 / 10);
    EXPECT_LE(server.sent, bytes * 3 / 2);
}

} // namespace

TEST(SegmentFetcher, LargeSegmentsComeInPartsOnTransfersThatWouldIdle)
{
    // Three segments of 3 MiB and eight transfers: parts on the transfers that would idle, each a
    // range of the first answer's version, joined in order for the reader; a part that breaks
    // goes on from where it broke. The first request asks for the whole, as the transcoder does,
    // and ends where the parts begin: the server sends the segments' bytes about once.
    constexpr size_t size = 3 << 20;
    for (const char* kind : {"ranged", "cut"}) {
        SCOPED_TRACE(kind);
        CdnServer server(size);
        SegmentFetcher fetcher(settings(8));
        const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), server.urls(kind, 3), true);
        size_t parts = 0;
        for (size_t i = 0; i < 3; ++i) {
            const auto [bytes, failed] = readWhole(fetcher, {playlist, i});
            EXPECT_EQ(failed, 0);
            EXPECT_TRUE(bytes == segmentBytes(static_cast<int>(i), size)) << i;
            fetcher.release({playlist, i});
            const auto asked = server.askedFor("/" + std::string(kind) + "/" + std::to_string(i));
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked.front().range, "bytes=0-");
            for (const CdnServer::Asked& each : asked) {
                if (isPart(each)) {
                    ++parts;
                    EXPECT_EQ(each.ifRange, "\"v0\"");
                }
            }
        }
        EXPECT_GE(parts, 2u);
        expectAboutOnce(fetcher, server, 3 * size);
    }
}

TEST(SegmentFetcher, PartsAreHelpNeverARisk)
{
    // Whatever a server does with a segment's second request, each segment is its first answer,
    // whole, at about its own bytes; a server that answers a part wrongly gets whole segments
    // from then on.
    constexpr size_t size = 3 << 20;
    for (const char* kind : {"short", "version", "once", "fromzero", "nocr", "whole"}) {
        SCOPED_TRACE(kind);
        CdnServer server(size);
        SegmentFetcher fetcher(settings(8));
        const size_t client = fetcher.addClient();
        const size_t playlist = fetcher.addPlaylist(client, server.urls(kind, 2), true);
        for (size_t i = 0; i < 2; ++i) {
            const auto [bytes, failed] = readWhole(fetcher, {playlist, i});
            EXPECT_EQ(failed, 0) << i;
            EXPECT_TRUE(bytes == segmentBytes(static_cast<int>(i), size)) << i;
            fetcher.release({playlist, i});
        }
        expectAboutOnce(fetcher, server, 2 * size);
        if (kind == std::string("short") || kind == std::string("version"))
            continue; // they answer parts as asked, or as their new version
        const size_t later = fetcher.addPlaylist(client, server.urls(kind, 1, 7), true);
        EXPECT_TRUE(readWhole(fetcher, {later, 0}) == std::make_pair(segmentBytes(7, size), 0));
        const auto asked = server.askedFor("/" + std::string(kind) + "/7");
        EXPECT_EQ(std::ranges::count_if(asked, isPart), 0);
    }
}

TEST(SegmentFetcher, ASegmentThatChangesWhileItIsReadFails)
{
    // The first answer breaks half-way through; by the next try the segment has changed on its
    // server. Its reader has half of the first version: the rest of another would make a segment
    // of neither, so it fails, and its reader never gets a finished segment.
    constexpr size_t size = 200 * 1024;
    HostileServer server([&](const HostileServer::Request& request, HostileServer::Connection& connection) {
        const bool first = request.header("If-Range").empty();
        const std::string bytes = segmentBytes(first ? 0 : 1, size);
        connection.send(HostileServer::head(200, "video/mp2t", size, first ? "ETag: \"a\"\r\n" : "ETag: \"b\"\r\n")
            + (first ? bytes.substr(0, size / 2) : bytes));
    });
    SegmentFetcher fetcher(settings(2));
    const size_t playlist = fetcher.addPlaylist(fetcher.addClient(), {server.url("/0")}, true);
    const auto [bytes, failed] = readWhole(fetcher, {playlist, 0});
    EXPECT_EQ(failed, 502);
    EXPECT_TRUE(bytes == segmentBytes(0, size).substr(0, bytes.size()));
    EXPECT_FALSE(fetcher.read({playlist, 0}, bytes.size()).finished);
}
