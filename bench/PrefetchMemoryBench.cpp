// What the segment prefetcher holds, measured as this process's peak resident memory, one case
// per run (each its own process, so that one case's peak is not another's):
// - "segments": 8 segments of 64 MiB through the prefetcher (budget 64 MiB) to a reader that
//   takes 128 MB/s, then one segment of 1 GiB (target: peak <= budget + 40 MB);
// - "playlist": a playlist of 800,000 segments (about as many as the 16 MiB a playlist may have
//   hold) taken over and read by the transcoder, as against the transcoder alone on it (target:
//   time and memory of the same order).

#include "BenchSupport.h"
#include "convert/CommandRunner.h"
#include "hls/SegmentPrefetcher.h"
#include "support/AtomicFile.h"
#include "web/CurlHandles.h"

#include <httplib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace mirevan;
namespace fs = std::filesystem;

constexpr std::uint64_t budget = 64 << 20;

double peakMegabytes(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// Serves /index.m3u8 (`count` segments) and the segments: those of `segmentFile` when given,
// otherwise `segmentSize` bytes made as they are sent, never held.
class SegmentServer
{
public:
    SegmentServer(size_t count, std::uint64_t segmentSize, std::string segmentFile = {})
        : segment_(segmentFile.empty() ? std::string() : support::readWholeFile(segmentFile).value_or(""))
    {
        server_.Get("/index.m3u8", [count](const httplib::Request&, httplib::Response& response) {
            std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
            playlist.reserve(count * 20);
            for (size_t i = 0; i < count; ++i)
                playlist += "#EXTINF:1,\n" + std::to_string(i) + ".ts\n";
            playlist += "#EXT-X-ENDLIST\n";
            response.set_content(playlist, "application/vnd.apple.mpegurl");
        });
        server_.Get(R"(/\d+\.ts)", [this, segmentSize](const httplib::Request&, httplib::Response& response) {
            if (!segment_.empty()) {
                response.set_content(segment_, "video/mp2t");
                return;
            }
            response.set_content_provider(
                segmentSize, "video/mp2t", [](size_t offset, size_t length, httplib::DataSink& sink) {
                    static const std::string piece(64 * 1024, 'x');
                    (void)offset;
                    return sink.write(piece.data(), std::min(length, piece.size()));
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        widenListenBacklog(port_);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SegmentServer()
    {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/index.m3u8"; }

private:
    std::string segment_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

size_t collect(char* data, size_t size, size_t count, void* text)
{
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

// GET `url` as a reader at `bytesPerSecond` (0: as fast as it comes); the body when `keep`.
std::string get(const std::string& url, curl_off_t bytesPerSecond, bool keep)
{
    web::CurlEasy easy;
    std::string body;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keep ? &collect : &discard);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy.get(), CURLOPT_MAX_RECV_SPEED_LARGE, bytesPerSecond);
    curl_easy_perform(easy.get());
    return body;
}

// Reads every segment of the prefetcher's playlist, one after another, as the transcoder does.
void readAll(const std::string& address, curl_off_t bytesPerSecond)
{
    const std::string playlist = get(address, 0, true);
    for (size_t at = 0; (at = playlist.find("http://", at)) != std::string::npos;) {
        const size_t end = playlist.find('\n', at);
        get(playlist.substr(at, end - at), bytesPerSecond, false);
        at = end;
    }
}

void segments()
{
    {
        SegmentServer server(8, 64 << 20);
        const auto prefetcher
            = hls::SegmentPrefetcher::takeOver(server.url(), {.parallel = 8, .budget = budget, .userAgent = "Lavf"});
        const double seconds = wallSeconds([&] { readAll(prefetcher->address(), 128'000'000); });
        std::printf("8 segments of 64 MiB at 128 MB/s: %.2f s, peak resident memory %.1f MB\n", seconds,
            peakMegabytes(RUSAGE_SELF));
    }
    {
        SegmentServer server(1, std::uint64_t {1} << 30);
        const auto prefetcher
            = hls::SegmentPrefetcher::takeOver(server.url(), {.parallel = 8, .budget = budget, .userAgent = "Lavf"});
        const double seconds = wallSeconds([&] { readAll(prefetcher->address(), 256'000'000); });
        std::printf("1 segment of 1 GiB at 256 MB/s: %.2f s\n", seconds);
    }
    const double peak = peakMegabytes(RUSAGE_SELF);
    std::printf(
        "peak resident memory %.1f MB against a budget of %.0f MiB: budget + %.1f MB (target: <= budget + 40 MB)\n",
        peak, static_cast<double>(budget >> 20), peak - static_cast<double>(budget) / 1e6);
}

void playlist()
{
    const fs::path work = fs::temp_directory_path() / "mirevan-playlist-bench";
    fs::create_directories(work);
    convert::runCaptured(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
            "-t", "1", "-c:v", "libx264", "-f", "mpegts", (work / "seg.ts").string()},
        [](std::string_view) {});
    constexpr size_t count = 800'000;
    SegmentServer server(count, 0, (work / "seg.ts").string());
    const auto transcode = [](const std::string& input) {
        return wallSeconds([&] {
            convert::runCaptured({"ffmpeg", "-hide_banner", "-i", input, "-t", "0.5", "-c", "copy", "-f", "null", "-"},
                [](std::string_view) {});
        });
    };
    const double alone = transcode(server.url());
    const double transcoderAlone = peakMegabytes(RUSAGE_CHILDREN);
    std::unique_ptr<hls::SegmentPrefetcher> prefetcher;
    const double takeOver = wallSeconds(
        [&] { prefetcher = hls::SegmentPrefetcher::takeOver(server.url(), {.parallel = 8, .userAgent = "Lavf"}); });
    if (!prefetcher) {
        std::printf("the prefetcher did not take the playlist over\n");
        return;
    }
    const double through = transcode(prefetcher->address());
    std::printf("%zu segments: the transcoder alone %.2f s, %.0f MB; the prefetcher takes the playlist over in "
                "%.2f s and holds %.0f MB at its peak, the transcoder through it %.2f s\n",
        count, alone, transcoderAlone, takeOver, peakMegabytes(RUSAGE_SELF), through);
    fs::remove_all(work);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "segments")
        segments();
    else if (what == "playlist")
        playlist();
    else
        std::fprintf(stderr, "usage: %s segments|playlist\n", argv[0]);
    return what == "segments" || what == "playlist" ? 0 : 2;
}
