#include "TestStream.h"
#include "convert/BatchConversion.h"
#include "support/TaskPool.h"
#include "support/Waiter.h"
#include "web/TestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

// A batch held to a rate: real ffmpeg on a stream of about 1 MB a lesson, served on 127.0.0.1.
// How close to the rate it stays is the benchmark's business; here, that nothing comes faster,
// that what came is counted and that a slow lesson is not given up on.
namespace {

using namespace mirevan;
using convert::ConversionStatus;

// Keeps what the batch told of its transfers.
struct Speeds final : convert::ConversionObserver
{
    void onUpdate(size_t, const convert::ConversionUpdate&) override { }
    void onJobFinished(size_t, const convert::JobOutcome&) override { }
    void onProgress(const convert::BatchProgress& progress) override
    {
        fetchedGrew = fetchedGrew && progress.fetched >= fetched;
        fetched = progress.fetched;
        if (progress.speed)
            speeds.push_back(*progress.speed);
    }

    std::uint64_t fetched = 0;
    bool fetchedGrew = true;
    std::vector<double> speeds;
};

class RateLimitTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stream.make(true));
        // /<lesson>/<file>: the stream, every byte that goes out counted.
        server.server().Get(R"(/[a-z]+/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            auto bytes = std::make_shared<std::string>(stream.file(request.matches[1]));
            if (bytes->empty()) {
                response.status = 404;
                return;
            }
            response.set_content_provider(bytes->size(), TestStream::contentType(request.matches[1]),
                [this, bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                    // A range past the end: as far as the segment goes.
                    length = std::min(length, bytes->size() - std::min(offset, bytes->size()));
                    served += length;
                    return length > 0 && sink.write(bytes->data() + offset, length);
                });
        });
        server.start();
    }

    // Converts the lessons into new files.
    std::vector<ConversionStatus> convert(const std::vector<std::string>& lessons, convert::BatchSettings settings)
    {
        std::vector<convert::ConversionJob> jobs;
        for (const std::string& lesson : lessons)
            jobs.push_back(
                {server.url("/" + lesson + "/index.m3u8"), output.file(lesson + ".mp4"), convert::JobMode::overwrite});
        speeds = {};
        support::TaskPool pool;
        support::BlockingWaiter waiter;
        result = convert::BatchConversion("ffmpeg", std::move(jobs), speeds, settings).run(pool, waiter);
        std::vector<ConversionStatus> statuses;
        for (const convert::JobOutcome& outcome : result.outcomes)
            statuses.push_back(outcome.status);
        return statuses;
    }

    TestStream stream;
    TemporaryDirectory output;
    convert::BatchResult result;
    Speeds speeds; // of the last convert()
    std::atomic<std::uint64_t> served = 0;
    TestServer server; // last: its handlers end before what they use goes
};

TEST_F(RateLimitTest, NothingComesFasterThanTheRateWithAnyNumberOfTransfers)
{
    constexpr std::uint64_t rate = 512 << 10;
    for (const size_t parallel : {8, 1}) {
        SCOPED_TRACE(parallel);
        served = 0;
        const auto statuses = convert({"a", "b"}, {.parallelTransfers = parallel, .retries = 0, .rateLimit = rate});
        EXPECT_EQ(statuses, std::vector(2, ConversionStatus::completed));
        EXPECT_NEAR(mediaDuration(output.file("b.mp4")), 4, 0.2);
        // Every byte the server sent was counted; with one transfer too (it went through the
        // prefetcher), and nothing came faster than the rate but a tenth of a second's worth at
        // the start and the one piece (16 KiB at most) that may be owed at the end.
        EXPECT_GT(served, 1'500'000u);
        EXPECT_EQ(result.fetched, served);
        const double floor = (static_cast<double>(served) - rate / 10.0 - 16 * 1024) / static_cast<double>(rate);
        EXPECT_GE(std::chrono::duration<double>(result.took).count(), floor);
        // The speed told on the way was that of bytes held to the rate.
        EXPECT_TRUE(speeds.fetchedGrew);
        EXPECT_LE(speeds.fetched, result.fetched);
        ASSERT_FALSE(speeds.speeds.empty());
        EXPECT_GT(*std::ranges::max_element(speeds.speeds), 0);
        EXPECT_LE(*std::ranges::max_element(speeds.speeds), rate * 1.5);
    }
}

TEST_F(RateLimitTest, ALessonSlowerThanTheSilenceLimitStillCompletes)
{
    // Its first segment alone takes two seconds and more at this rate; the transcoder says nothing
    // while it reads the start of a stream.
    const auto statuses = convert({"slow"},
        {.silenceLimit = std::chrono::seconds(1), .parallelTransfers = 1, .retries = 0, .rateLimit = 192 << 10});
    EXPECT_EQ(statuses, std::vector {ConversionStatus::completed});
    EXPECT_EQ(result.outcomes[0].attempts, 1);
    EXPECT_EQ(result.fetched, served);
}

} // namespace
