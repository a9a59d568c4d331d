// A lesson whose playlist comes from a sound host and whose 60 segments come from a host with a
// certificate nobody trusts (ffmpeg checks none; the prefetcher does, and hands what it cannot
// fetch back to the transcoder), black box: the built mirevan-cli at its defaults against ffmpeg
// alone, each run in turn, the median of five. Target: mirevan-cli within 1.2 x ffmpeg alone.
//
// Usage: UntrustedHostBench <mirevan-cli>

#include "CliBench.h"
#include "support/AtomicFile.h"
#include "web/TestServer.h"

#include <algorithm>
#include <thread>

using namespace clibench;

namespace {

constexpr int segments = 60;
constexpr int runs = 5;
// Before each segment's answer: a near CDN's round trip.
constexpr std::chrono::milliseconds latency(20);

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <mirevan-cli>\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / "mirevan-untrusted-bench";
    fs::remove_all(work);
    // About 1.5 Mbit/s, one-second segments.
    makeStream(work / "lesson",
        {"-vf", "noise=alls=30:allf=t+u", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1500k", "-g", "25"},
        segments, "320x240", 1);

    TestServer cdn(TestServer::Kind::untrustedHttps);
    // A thread for every connection a client keeps open, as a real server has room for them.
    cdn.server().new_task_queue = [] { return new httplib::ThreadPool(128); };
    cdn.server().Get(R"(/(seg\d+\.ts))", [&](const httplib::Request& request, httplib::Response& response) {
        std::this_thread::sleep_for(latency);
        response.set_content(
            support::readWholeFile((work / "lesson" / request.matches[1].str()).string()).value_or(""), "video/mp2t");
    });
    cdn.start();
    TestServer origin;
    origin.server().Get("/index.m3u8", [&](const httplib::Request&, httplib::Response& response) {
        std::string playlist = support::readWholeFile((work / "lesson" / "index.m3u8").string()).value_or("");
        const std::string host = cdn.url("/");
        for (size_t at = playlist.find("seg"); at != std::string::npos; at = playlist.find("seg", at + host.size() + 3))
            playlist.insert(at, host);
        response.set_content(playlist, "application/vnd.apple.mpegurl");
    });
    origin.start();
    const std::string link = origin.url("/index.m3u8");

    CliBench cli(work / "cli", argv[1]);
    std::vector<double> alone;
    std::vector<double> mirevan;
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        const Finished ffmpeg = cli.ffmpegAlone(link);
        failures += ffmpeg.exitStatus != 0;
        alone.push_back(ffmpeg.seconds);
        const Finished converted = cli.convert({link}, 0);
        failures += converted.exitStatus != 0;
        mirevan.push_back(converted.seconds);
    }
    const double ratio = median(mirevan) / median(alone);
    std::printf("untrusted segment host, %d segments, %d ms before each: ffmpeg alone %.2f s, mirevan-cli %.2f s "
                "(%.2f x; target: within 1.2 x: %s)%s\n",
        segments, static_cast<int>(latency.count()), median(alone), median(mirevan), ratio,
        verdict(ratio <= 1.2 && failures == 0), failures == 0 ? "" : " (runs failed)");
    fs::remove_all(work);
}
