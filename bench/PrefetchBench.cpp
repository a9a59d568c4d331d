// The segment prefetcher against the transcoder alone, in one run, on a stream of 60 segments of
// 2 s served on 127.0.0.1:
// 1. the server waiting 100 ms before each response: ffmpeg on the link, and through the
//    prefetcher with 8 and 16 transfers (target: at least 8 x faster with 16);
// 2. no wait: through the prefetcher against ffmpeg alone (target: at most 1.1 x);
// 3. the server sending at most 4 MB/s in all: the same (target: not slower);
// 4. ten such lessons with the wait: the batch (8 transfers) against a bare loop of ffmpeg runs;
// 5. the peak resident memory of this process, prefetcher and all.

#include "StreamServer.h"
#include "convert/BatchConversion.h"
#include "convert/CommandRunner.h"
#include "hls/SegmentPrefetcher.h"
#include "support/TaskPool.h"
#include "support/Waiter.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

using namespace mirevan;
namespace fs = std::filesystem;

// One conversion by the transcoder's command, through a prefetcher with `parallel` transfers
// (0: none); its seconds.
double convertOnce(const std::string& link, const fs::path& output, size_t parallel, const std::string& agent)
{
    return wallSeconds([&] {
        const auto prefetcher = parallel > 0
            ? hls::SegmentPrefetcher::takeOver(link, {.parallel = parallel, .userAgent = agent})
            : nullptr;
        convert::runCaptured(
            convert::transcoderCommand("ffmpeg", {prefetcher ? prefetcher->address() : link, output.string()}),
            [](std::string_view) {});
    });
}

struct Silent : convert::ConversionObserver
{
    void onUpdate(size_t, const convert::ConversionUpdate&) override { }
    void onJobFinished(size_t, const convert::JobOutcome&) override { }
};

} // namespace

int main()
{
    const fs::path work = fs::temp_directory_path() / "mirevan-prefetch-bench";
    fs::remove_all(work);
    fs::create_directories(work / "stream");
    convert::runCaptured(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f",
            "lavfi", "-i", "sine=frequency=440", "-t", "120", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
            "-c:a", "aac", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_segment_filename",
            (work / "stream" / "seg%03d.ts").string(), (work / "stream" / "index.m3u8").string()},
        [](std::string_view) {});
    const std::string agent = "Lavf/59.27.100";
    const fs::path output = work / "lesson.MP4";
    StreamServer server(work / "stream");

    // 1. A wait before each response.
    server.latency = std::chrono::milliseconds(100);
    const double alone = convertOnce(server.url(), output, 0, agent);
    const double with8 = convertOnce(server.url(), output, 8, agent);
    const double with16 = convertOnce(server.url(), output, 16, agent);
    std::printf("60 segments, 100 ms before each response: ffmpeg %.2f s, prefetcher 8: %.2f s (%.1f x), "
                "16: %.2f s (%.1f x faster; target >= 8 x)\n",
        alone, with8, alone / with8, with16, alone / with16);

    // 2. No wait.
    server.latency = std::chrono::milliseconds(0);
    const double fastAlone = convertOnce(server.url(), output, 0, agent);
    const double fastWith = convertOnce(server.url(), output, 8, agent);
    std::printf("no wait: ffmpeg %.2f s, prefetcher 8: %.2f s = %.2f x ffmpeg (target <= 1.1)\n", fastAlone, fastWith,
        fastWith / fastAlone);

    // 3. 4 MB/s in all.
    server.rate = std::make_unique<demo::SendRate>(4'000'000);
    const double slowAlone = convertOnce(server.url(), output, 0, agent);
    const double slowWith = convertOnce(server.url(), output, 8, agent);
    std::printf("4 MB/s in all (%.1f MB of stream): ffmpeg %.2f s, prefetcher 8: %.2f s = %.2f x ffmpeg "
                "(target <= 1)\n",
        static_cast<double>(fs::file_size(output)) / 1e6, slowAlone, slowWith, slowWith / slowAlone);
    server.rate.reset();

    // 4. A batch of ten lessons with the wait.
    server.latency = std::chrono::milliseconds(100);
    constexpr int lessons = 10;
    const double bare = wallSeconds([&] {
        for (int i = 0; i < lessons; ++i)
            convertOnce(server.url(), work / ("bare" + std::to_string(i) + ".MP4"), 0, agent);
    });
    std::vector<convert::ConversionJob> jobs;
    for (int i = 0; i < lessons; ++i)
        jobs.push_back({server.url(), (work / ("batch" + std::to_string(i) + ".MP4")).string()});
    Silent observer;
    support::TaskPool pool;
    support::BlockingWaiter waiter;
    const double batch = wallSeconds([&] {
        convert::BatchConversion("ffmpeg", std::move(jobs), observer, {.parallelTransfers = 8}).run(pool, waiter);
    });
    std::printf("%d lessons with the wait: batch (8 transfers) %.2f s, bare ffmpeg loop %.2f s: %.1f x faster\n",
        lessons, batch, bare, bare / batch);

    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory of this process: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);
    fs::remove_all(work);
}
