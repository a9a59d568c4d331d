// The batch's rate limit as the server sees it, bytes sent sampled every 50 ms:
// 1. one lesson of 30 s at 1 MiB/s with 16 transfers: the average over the transfer (target:
//    within 5 % of the limit) and the most sent in any one second (target: at most 1.5 x);
// 2. two lessons of 4 s at 512 KiB/s, with 8 transfers and with 1: the batch's time against its
//    bytes at the limit (target: at most 1.2 x).

#include "StreamServer.h"
#include "convert/BatchConversion.h"
#include "convert/CommandRunner.h"
#include "support/TaskPool.h"
#include "support/Waiter.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace mirevan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Silent : convert::ConversionObserver
{
    void onUpdate(size_t, const convert::ConversionUpdate&) override { }
    void onJobFinished(size_t, const convert::JobOutcome&) override { }
};

// An HLS stream of noise at `bitrate` in `directory`, segments of 2 s.
void makeStream(const fs::path& directory, const char* seconds, const char* bitrate)
{
    fs::create_directories(directory);
    convert::runCaptured(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
            "testsrc2=size=640x360:rate=25,noise=alls=60:allf=t", "-f", "lavfi", "-i", "sine=frequency=440", "-t",
            seconds, "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-b:v", bitrate, "-maxrate", bitrate,
            "-bufsize", bitrate, "-c:a", "aac", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
            "-hls_segment_filename", (directory / "seg%03d.ts").string(), (directory / "index.m3u8").string()},
        [](std::string_view) {});
}

// Converts the lessons of `server` with these settings; the bytes it sent, sampled every 50 ms,
// and the batch's seconds.
struct Run
{
    std::vector<std::uint64_t> sent; // by 50 ms, from the batch's start
    double seconds = 0;
    bool complete = false;
};
Run convertSampled(StreamServer& server, const fs::path& output, int lessons, convert::BatchSettings settings)
{
    std::vector<convert::ConversionJob> jobs;
    for (int i = 0; i < lessons; ++i)
        jobs.push_back(
            {server.url(), (output / ("lesson" + std::to_string(i) + ".MP4")).string(), convert::JobMode::overwrite});
    Run run;
    server.bytesSent = 0;
    std::atomic<bool> done = false;
    std::thread sampler([&] {
        for (auto next = Clock::now(); !done; next += std::chrono::milliseconds(50)) {
            std::this_thread::sleep_until(next);
            run.sent.push_back(server.bytesSent);
        }
    });
    Silent observer;
    support::TaskPool pool;
    support::BlockingWaiter waiter;
    convert::BatchResult result;
    run.seconds = wallSeconds(
        [&] { result = convert::BatchConversion("ffmpeg", std::move(jobs), observer, settings).run(pool, waiter); });
    done = true;
    sampler.join();
    run.complete = result.notCompleted() == 0;
    return run;
}

} // namespace

int main()
{
    const fs::path work = fs::temp_directory_path() / "mirevan-rate-bench";
    fs::remove_all(work);

    // 1. 30 s at about 1 MiB/s of stream, fetched at 1 MiB/s.
    makeStream(work / "long", "30", "8400k");
    {
        StreamServer server(work / "long", 4 << 10);
        constexpr double limit = 1 << 20;
        const Run run = convertSampled(
            server, work, 1, {.parallelTransfers = 16, .retries = 0, .rateLimit = static_cast<std::uint64_t>(limit)});
        const auto first = std::ranges::find_if(run.sent, [](std::uint64_t bytes) { return bytes > 0; });
        const auto last = std::ranges::find(run.sent, run.sent.back());
        const double span = static_cast<double>(last - first) * 0.05;
        const double average = static_cast<double>(run.sent.back()) / span;
        double mostInASecond = 0;
        for (size_t at = 0; at < run.sent.size(); ++at) {
            const std::uint64_t before = at >= 20 ? run.sent[at - 20] : 0;
            mostInASecond = std::max(mostInASecond, static_cast<double>(run.sent[at] - before));
        }
        std::printf("30 s lesson (%.1f MiB) at 1 MiB/s, 16 transfers%s: fetched in %.1f s, average %.3f x the limit "
                    "(target 0.95 to 1.05), most in one second %.2f x (target <= 1.5)\n",
            static_cast<double>(run.sent.back()) / limit, run.complete ? "" : " (NOT COMPLETE)", span, average / limit,
            mostInASecond / limit);
    }

    // 2. Two lessons of 4 s, about 1 MB each, at 512 KiB/s.
    makeStream(work / "short", "4", "1500k");
    {
        StreamServer server(work / "short", 4 << 10);
        constexpr double limit = 512 << 10;
        for (const size_t parallel : {8, 1}) {
            const Run run = convertSampled(server, work, 2,
                {.parallelTransfers = parallel, .retries = 0, .rateLimit = static_cast<std::uint64_t>(limit)});
            const double floor = static_cast<double>(run.sent.back()) / limit;
            std::printf("2 lessons (%.2f MiB) at 512 KiB/s, %zu transfer%s%s: %.2f s, %.2f x their bytes at the limit "
                        "(target 1 to 1.2)\n",
                static_cast<double>(run.sent.back()) / (1 << 20), parallel, parallel == 1 ? "" : "s",
                run.complete ? "" : " (NOT COMPLETE)", run.seconds, run.seconds / floor);
        }
    }
    fs::remove_all(work);
}
