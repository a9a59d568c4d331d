// Transfers that adapt, on a server that plays a throttling video CDN (each answer held to
// 1.5 MB/s, 50 ms before its first byte; lessons of about 90 MB in 20 segments of 6 s), black box
// through the built mirevan-cli without a config.ini (the default: the count adapts), against
// fixed counts of 8, 16 and 32 and against ffmpeg alone, in one run:
// 1. one lesson: the default >= 6 x faster than ffmpeg alone;
// 2. a grade of four lessons: the default within 1.2 x the floor of 16 transfers (its bytes at
//    16 x 1.5 MB/s);
// then the count's trace for the default's grade, from its log, and the bytes the server sent for
// the default's lesson against the lesson's own (target: within a tenth: a segment's first request
// asks for all of it and is ended where its parts begin, with what is then under way).
//
// Usage: AdaptiveBench <mirevan-cli>

#include "CliBench.h"
#include "StreamServer.h"

#include <optional>

using namespace clibench;

namespace {

constexpr double perConnection = 1.5e6; // bytes per second
constexpr int gradeLessons = 4;

// The lines of the newest batch log under `folder` that tell of the transfers' count.
std::vector<std::string> countTrace(const fs::path& folder)
{
    std::optional<fs::path> newest;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".log"
            && (!newest || fs::last_write_time(entry.path()) > fs::last_write_time(*newest)))
            newest = entry.path();
    }
    std::vector<std::string> lines;
    if (!newest)
        return lines;
    std::ifstream log(*newest);
    for (std::string line; std::getline(log, line);) {
        if (line.find("transfers to ") != std::string::npos || line.find(" transfers at once") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <mirevan-cli>\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / "mirevan-adaptive-bench";
    fs::remove_all(work);
    // Noise does not compress: about 5.8 Mbit/s, as a 720p lesson.
    makeStream(work / "lesson",
        {"-vf", "noise=alls=30:allf=t+u", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "5800k", "-maxrate",
            "5800k", "-bufsize", "6M", "-g", "50"},
        120, "640x360", 6);
    std::uintmax_t lessonBytes = 0;
    int segments = 0;
    for (const auto& entry : fs::directory_iterator(work / "lesson")) {
        if (entry.path().extension() == ".ts") {
            lessonBytes += entry.file_size();
            ++segments;
        }
    }
    const std::uintmax_t playlistBytes = fs::file_size(work / "lesson" / "index.m3u8");
    StreamServer server(work / "lesson");
    CliBench bench(work / "run", argv[1]);
    const std::string link = server.url();
    // The first run of a newly installed transcoder learns its name on the web; every later run
    // has it remembered.
    bench.convert({link}, 0);
    server.latency = std::chrono::milliseconds(50);
    server.perAnswerRate = perConnection;

    std::printf("a lesson of %.1f MB in %d segments, each answer at 1.5 MB/s after 50 ms:\n",
        static_cast<double>(lessonBytes) / 1e6, segments);
    const double alone = bench.ffmpegAlone(link).seconds;
    std::printf("  %-22s one lesson %6.2f s\n", "ffmpeg alone", alone);
    struct Row
    {
        const char* name;
        int parallel;
        double one = 0;
        double grade = 0;
    };
    std::vector<Row> rows {
        {"mirevan-cli, default", 0}, {"mirevan-cli, 8", 8}, {"mirevan-cli, 16", 16}, {"mirevan-cli, 32", 32}};
    std::uint64_t defaultSent = 0;
    std::vector<std::string> trace;
    for (Row& row : rows) {
        server.bytesSent = 0;
        row.one = bench.convert({link}, row.parallel).seconds;
        if (row.parallel == 0)
            defaultSent = server.bytesSent;
        row.grade = bench.convert(std::vector<std::string>(gradeLessons, link), row.parallel).seconds;
        if (row.parallel == 0)
            trace = countTrace(work / "run");
        std::printf("  %-22s one lesson %6.2f s (%4.1f x ffmpeg alone), grade of %d %6.2f s\n", row.name, row.one,
            alone / row.one, gradeLessons, row.grade);
    }
    const Row& adapting = rows.front();
    const double floor16 = gradeLessons * static_cast<double>(lessonBytes) / (16 * perConnection);
    std::printf("one lesson, the default: %.1f x faster than ffmpeg alone (target >= 6: %s)\n", alone / adapting.one,
        verdict(alone / adapting.one >= 6));
    std::printf("grade of %d, the default: %.2f s = %.2f x the floor of 16 transfers, %.2f s (target <= 1.2: %s)\n",
        gradeLessons, adapting.grade, adapting.grade / floor16, floor16, verdict(adapting.grade / floor16 <= 1.2));
    const double sentRatio = static_cast<double>(defaultSent) / static_cast<double>(lessonBytes + playlistBytes);
    std::printf("bytes sent for the default's lesson: %llu of segments and playlist, %.3f x the lesson's own %llu "
                "(target <= 1.1: %s)\n",
        static_cast<unsigned long long>(defaultSent), sentRatio,
        static_cast<unsigned long long>(lessonBytes + playlistBytes), verdict(sentRatio <= 1.1));
    std::printf("the count in the default's grade, from its log:\n");
    for (const std::string& line : trace)
        std::printf("  %s\n", line.c_str());
    fs::remove_all(work);
}
