#include "hls/SegmentFetcher.h"

#include "web/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

using namespace mirevan::hls;

namespace {

// Segment n's bytes: 48 KiB that differ from every other segment's.
std::string segmentBytes(int n)
{
    std::string bytes(48 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + static_cast<size_t>(n) * 7) % 251);
    return bytes;
}

// Segments that behave: /ok/n; /flaky/n answers 500 the first time; /failing/n 500 always;
// /gone/n 404; /stall/n stops half-way through its first answer; /held/n sends its first half and
// the rest only once `letGo` is set. Range requests are answered (206).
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
            const int now = ++active;
            for (int most = mostActive; now > most && !mostActive.compare_exchange_weak(most, now);)
                ;
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // so that transfers overlap
            --active;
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
                    const size_t piece = (stall || hold) && offset < half ? half - offset : length;
                    return sink.write(bytes->data() + offset, std::min(piece, length));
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
    int hitsOf(const std::string& path)
    {
        std::lock_guard lock(mutex);
        return hits[path];
    }

    TestServer server;
    std::mutex mutex;
    std::map<std::string, int> hits;
    std::map<std::string, std::string> ranges;
    std::map<std::string, std::string> agents;
    std::atomic<int> active {0};
    std::atomic<int> mostActive {0};
    std::atomic<bool> letGo {false};
};

// All of segment `index`, piece by piece, as a reader takes it; the failure status instead when
// it fails.
std::pair<std::string, int> readWhole(SegmentFetcher& fetcher, size_t index)
{
    std::string bytes;
    for (;;) {
        const SegmentPiece piece = fetcher.read(index, bytes.size());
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
    SegmentFetcher fetcher(server.urls("ok", 24), settings(4));
    for (size_t i = 0; i < fetcher.size(); ++i) {
        const auto [bytes, failed] = readWhole(fetcher, i);
        ASSERT_EQ(failed, 0) << i;
        EXPECT_EQ(bytes, segmentBytes(static_cast<int>(i))) << i;
        fetcher.release(i);
    }
    EXPECT_LE(server.mostActive, 4);
    EXPECT_LE(fetcher.mostAtOnce(), 4u);
    EXPECT_GE(fetcher.mostAtOnce(), 2u);
    for (int n = 0; n < 24; ++n)
        EXPECT_EQ(server.hitsOf("/ok/" + std::to_string(n)), 1);
    EXPECT_EQ(server.agents["/ok/0"], "Lavf/59.27.100");
    EXPECT_EQ(fetcher.read(24, 0).failedStatus, 404); // past the end
}

TEST(SegmentFetcher, RetriesBreaksAndServerErrorsButNotClientErrors)
{
    SegmentServer server;
    SegmentFetcher fetcher({server.server.url("/flaky/0"), server.server.url("/gone/1"), server.server.url("/stall/2"),
                               server.server.url("/failing/3")},
        settings(4));

    EXPECT_EQ(readWhole(fetcher, 0), std::make_pair(segmentBytes(0), 0));
    EXPECT_EQ(server.hitsOf("/flaky/0"), 2);

    EXPECT_EQ(readWhole(fetcher, 1).second, 404);
    EXPECT_EQ(server.hitsOf("/gone/1"), 1);

    // Broken half-way: the next try asks for the rest only, and the reader gets each byte once.
    EXPECT_EQ(readWhole(fetcher, 2), std::make_pair(segmentBytes(2), 0));
    EXPECT_EQ(server.hitsOf("/stall/2"), 2);
    EXPECT_EQ(server.ranges["/stall/2"], "bytes=" + std::to_string(segmentBytes(2).size() / 2) + "-");

    EXPECT_EQ(readWhole(fetcher, 3).second, 500);
    EXPECT_EQ(server.hitsOf("/failing/3"), 3);
}

TEST(SegmentFetcher, ReaderGetsBytesBeforeTheSegmentIsWhole)
{
    SegmentServer server;
    SegmentFetcher fetcher(server.urls("held", 1), settings(2));
    std::string bytes;
    while (bytes.size() < segmentBytes(0).size() / 2) {
        const SegmentPiece piece = fetcher.read(0, bytes.size());
        ASSERT_FALSE(piece.finished);
        bytes += piece.bytes;
    }
    server.letGo = true;
    const auto [rest, failed] = readWhole(fetcher, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(rest, segmentBytes(0));
}

TEST(SegmentFetcher, EndsItsTransfersWhenDestroyed)
{
    SegmentServer server;
    {
        SegmentFetcher fetcher(server.urls("stall", 3), settings(3));
        fetcher.read(0, 0); // the first half has come; the transfers now hang
    }
    SUCCEED();
}
