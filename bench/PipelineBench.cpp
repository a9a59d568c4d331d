// The whole pipeline as its user meets it: the built mirevan-cli converting a list of lessons,
// against ffmpeg alone on the same links, in one run, on streams served on 127.0.0.1:
// 1. 60 segments of 2 s, the server waiting 100 ms before every response: one lesson with 16
//    transfers (target: >= 10 x faster than ffmpeg) and with the default (target: >= 6 x); a
//    batch of ten (16 transfers; target: >= 12 x a bare ffmpeg loop); the default, whose count
//    adapts, against 16 for the lesson and the batch, medians of three (target: no slower, within
//    a twentieth); streamlink with ten segment threads where it is installed (target: mirevan-cli
//    >= 2.5 x faster);
// 2. no wait: the default against ffmpeg, medians of five (target: <= 1.1 x its time);
// 3. 4 MB/s in all: the same (target: not slower);
// 4. 600 larger segments with the default budget: mirevan-cli's peak resident memory (target:
//    <= budget + 40 MB);
// 5. the trace of one lesson (16 transfers, the wait): when the transcoder starts, when the
//    last segment has gone out, when the transcoder and mirevan-cli exit;
// 6. a master playlist of three variants (resolutions of 160x120, 320x240 and 640x360): the bytes
//    the servers sent for one lesson, mirevan-cli with the default against ffmpeg alone (target:
//    <= 1.10 x).
//
// Usage: PipelineBench <mirevan-cli>

#include "CliBench.h"
#include "StreamServer.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace {

using namespace clibench;

// The children of `pid` (Linux lists them per thread).
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(tasks.c_str());
    if (directory == nullptr)
        return children;
    while (const dirent* entry = ::readdir(directory)) {
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        for (pid_t child = 0; list >> child;)
            children.push_back(child);
    }
    ::closedir(directory);
    return children;
}

// The median of five runs of ffmpeg alone and of mirevan-cli, taken in turns: runs of a tenth of
// a second vary by more than the difference measured.
std::pair<double, double> medianPair(CliBench& bench, const std::string& link)
{
    std::vector<double> alone;
    std::vector<double> cli;
    for (int run = 0; run < 5; ++run) {
        alone.push_back(bench.ffmpegAlone(link).seconds);
        cli.push_back(bench.convert({link}, 0).seconds);
    }
    std::ranges::sort(alone);
    std::ranges::sort(cli);
    return {alone[2], cli[2]};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <mirevan-cli>\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / "mirevan-pipeline-bench";
    fs::remove_all(work);
    makeStream(work / "stream", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50"}, 120);
    // 600 segments of about 300 kB: more than the default budget in all.
    makeStream(work / "long", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-b:v", "1200k"}, 1200);
    StreamServer server(work / "stream");
    StreamServer longServer(work / "long");
    CliBench bench(work / "run", argv[1]);
    const std::string link = server.url();

    // The first run of a newly installed transcoder learns its name on the web; every later run
    // has it remembered.
    bench.convert({link}, 0);

    // 1. The wait before every response.
    server.latency = std::chrono::milliseconds(100);
    const double alone = bench.ffmpegAlone(link).seconds;
    const double with16 = bench.convert({link}, 16).seconds;
    const double withDefault = bench.convert({link}, 0).seconds;
    std::printf("60 segments, 100 ms before each response: ffmpeg %.2f s; mirevan-cli with 16 transfers %.2f s "
                "(%.1f x, target >= 10: %s), with the default %.2f s (%.1f x, target >= 6: %s)\n",
        alone, with16, alone / with16, verdict(alone / with16 >= 10), withDefault, alone / withDefault,
        verdict(alone / withDefault >= 6));

    constexpr int lessons = 10;
    double bare = 0;
    for (int i = 0; i < lessons; ++i)
        bare += bench.ffmpegAlone(link).seconds;
    const double batch = bench.convert(std::vector<std::string>(lessons, link), 16).seconds;
    std::printf("%d lessons: bare ffmpeg loop %.2f s, mirevan-cli with 16 transfers %.2f s (%.1f x, target >= 12: "
                "%s)\n",
        lessons, bare, batch, bare / batch, verdict(bare / batch >= 12));

    const auto median = [&](const std::vector<std::string>& links, int parallel) {
        std::vector<double> runs;
        for (int run = 0; run < 3; ++run)
            runs.push_back(bench.convert(links, parallel).seconds);
        std::ranges::sort(runs);
        return runs[1];
    };
    for (const auto& [what, links] : {std::pair {"one lesson", std::vector<std::string> {link}},
             std::pair {"10 lessons", std::vector<std::string>(lessons, link)}}) {
        const double fixed = median(links, 16);
        const double adapting = median(links, 0);
        std::printf("%s, median of 3: 16 transfers %.2f s, the default %.2f s = %.2f x (target <= 1.05: %s)\n", what,
            fixed, adapting, adapting / fixed, verdict(adapting / fixed <= 1.05));
    }

    if (std::system("command -v streamlink >/dev/null 2>&1") == 0) {
        const double peer = runProgram({"streamlink", "-f", "-o", (work / "streamlink.ts").string(),
                                           "--stream-segment-threads", "10", link, "best"})
                                .seconds;
        std::printf("streamlink with 10 segment threads %.2f s: mirevan-cli (16) %.1f x faster (target >= 2.5: %s)\n",
            peer, peer / with16, verdict(peer / with16 >= 2.5));
    } else {
        std::printf("streamlink is not installed: no peer measured\n");
    }

    // 2. No wait.
    server.latency = std::chrono::milliseconds(0);
    const auto [fastAlone, fastDefault] = medianPair(bench, link);
    std::printf("no wait, median of 5: ffmpeg %.3f s, mirevan-cli %.3f s = %.2f x ffmpeg (target <= 1.1: %s)\n",
        fastAlone, fastDefault, fastDefault / fastAlone, verdict(fastDefault / fastAlone <= 1.1));

    // 3. 4 MB/s in all.
    server.rate = std::make_unique<demo::SendRate>(4'000'000);
    const auto [slowAlone, slowDefault] = medianPair(bench, link);
    std::printf("4 MB/s in all, median of 5: ffmpeg %.2f s, mirevan-cli %.2f s = %.2f x ffmpeg (target <= 1: %s)\n",
        slowAlone, slowDefault, slowDefault / slowAlone, verdict(slowDefault / slowAlone <= 1.0));
    server.rate.reset();

    // 4. Memory.
    std::uintmax_t longBytes = 0;
    for (const auto& entry : fs::directory_iterator(work / "long"))
        longBytes += entry.file_size();
    const Finished longRun = bench.convert({longServer.url()}, 0);
    std::printf("600 segments (%.0f MB): mirevan-cli %.2f s, peak resident memory %.1f MB (target <= 64 + 40: %s)\n",
        static_cast<double>(longBytes) / 1e6, longRun.seconds, longRun.peakMegabytes,
        verdict(longRun.peakMegabytes <= 104));

    // 5. The trace of one lesson.
    server.latency = std::chrono::milliseconds(100);
    server.takeEvents();
    std::vector<std::string> command = bench.convertCommand({link}, 16); // writes config.ini: not timed
    const auto started = Clock::now();
    const pid_t cli = spawn(std::move(command));
    std::optional<Clock::time_point> transcoderStarted, transcoderEnded;
    pid_t transcoder = 0;
    for (int status = 0; ::waitpid(cli, &status, WNOHANG) == 0;) {
        const std::vector<pid_t> children = childrenOf(cli);
        if (!transcoderStarted && !children.empty()) {
            transcoderStarted = Clock::now();
            transcoder = children.front();
        } else if (transcoderStarted && !transcoderEnded && std::ranges::count(children, transcoder) == 0) {
            transcoderEnded = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto ended = Clock::now();
    const auto since = [&](Clock::time_point at) { return std::chrono::duration<double>(at - started).count(); };
    std::optional<Clock::time_point> playlistAsked, firstSegmentAsked, lastSegmentSent;
    for (const StreamServer::Event& event : server.takeEvents()) {
        if (event.path.ends_with(".m3u8") && !event.sent && !playlistAsked)
            playlistAsked = event.at;
        if (event.path.ends_with(".ts") && !event.sent && !firstSegmentAsked)
            firstSegmentAsked = event.at;
        if (event.path.ends_with(".ts") && event.sent)
            lastSegmentSent = event.at;
    }
    std::ostringstream trace;
    trace.precision(2);
    trace << std::fixed << "trace of one lesson (16 transfers, 100 ms): mirevan-cli started 0.00 s";
    if (playlistAsked)
        trace << ", playlist asked " << since(*playlistAsked) << " s";
    if (transcoderStarted)
        trace << ", transcoder started " << since(*transcoderStarted) << " s";
    if (firstSegmentAsked)
        trace << ", first segment asked " << since(*firstSegmentAsked) << " s";
    if (lastSegmentSent)
        trace << ", last segment sent " << since(*lastSegmentSent) << " s";
    if (transcoderEnded)
        trace << ", transcoder exited " << since(*transcoderEnded) << " s";
    trace << ", mirevan-cli exited " << since(ended) << " s";
    std::printf("%s\n", trace.str().c_str());

    // 6. A master of three variants.
    const std::vector<std::string> sizes {"160x120", "320x240", "640x360"};
    std::vector<std::unique_ptr<StreamServer>> variants;
    std::string master = "#EXTM3U\n";
    for (size_t i = 0; i < sizes.size(); ++i) {
        const fs::path folder = work / ("variant" + std::to_string(i));
        makeStream(folder, {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50"}, 60, sizes[i]);
        variants.push_back(std::make_unique<StreamServer>(folder));
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string((i + 1) * 300000) + ",RESOLUTION=" + sizes[i] + "\n"
            + variants.back()->url() + "\n";
    }
    std::ofstream(work / "variant0" / "master.m3u8") << master;
    const auto sent = [&] {
        std::uint64_t bytes = 0;
        for (const auto& variant : variants)
            bytes += variant->bytesSent.exchange(0);
        return static_cast<double>(bytes);
    };
    const std::string masterLink = variants.front()->url("master.m3u8");
    sent();
    bench.ffmpegAlone(masterLink);
    const double aloneBytes = sent();
    bench.convert({masterLink}, 0);
    const double cliBytes = sent();
    std::printf("a master of three variants: ffmpeg alone fetched %.2f MB, mirevan-cli %.2f MB = %.2f x (target <= "
                "1.10: %s)\n",
        aloneBytes / 1e6, cliBytes / 1e6, cliBytes / aloneBytes, verdict(cliBytes / aloneBytes <= 1.10));

    fs::remove_all(work);
}
