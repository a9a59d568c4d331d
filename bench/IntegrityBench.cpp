// What "转码完成" means, black box: lessons served by CDNs and origins at their worst, converted by
// ffmpeg alone and by each mirevan-cli given (its default settings, a run directory of its own),
// each lesson judged against the packets ffmpeg makes of it on a sound server (ffmpeg -f
// framemd5). A row a server: how each one ended, "= sound" where the packets are the lesson's own
// whole, "OTHER PACKETS" where a complete lesson is not; the time and the bytes the server sent.
// The slow CDN's row is also the benchmark of a slow line: the lesson complete, and no slower
// than ffmpeg alone.
// Also the batch's own promises: a server's reason phrase is no full disk, a lesson of another
// list with the same name is not skipped, the user's own file at a lesson's name stays.
//
// Usage: IntegrityBench <mirevan-cli> [<mirevan-cli> …]

#include "BenchSupport.h"
#include "CliBench.h"
#include "convert/BatchConversion.h"
#include "support/AtomicFile.h"
#include "web/HostileCdn.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

using namespace clibench;

namespace {

using Json = nlohmann::json;

// The lessons: "big", four segments of about 4 MB; "large", three of about 3 MB; "plain", eight
// of one second; "aes", the same encrypted.
void makeStreams(const fs::path& folder)
{
    const auto noise = [](const char* bitrate) {
        return std::vector<std::string> {"-vf", "noise=alls=30:allf=t+u", "-c:v", "libx264", "-preset", "ultrafast",
            "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", "8M", "-g", "50"};
    };
    makeStream(folder / "big", noise("8000k"), 16, "640x360", 4);
    makeStream(folder / "large", noise("6000k"), 12, "640x360", 4);
    makeStream(folder / "plain", {"-c:v", "libx264", "-g", "25"}, 8, "160x120", 1);
    std::ofstream(folder / "key.bin") << "0123456789abcdef";
    std::ofstream(folder / "keyinfo") << "key.bin\n" << (folder / "key.bin").string() << "\n";
    makeStream(folder / "aes", {"-c:v", "libx264", "-g", "25", "-hls_key_info_file", (folder / "keyinfo").string()}, 8,
        "160x120", 1);
    fs::copy_file(folder / "key.bin", folder / "aes" / "key.bin");
}

// /<kind>/<run>/<file>, each run with requests of its own. Segments are answered as answerAsCdn()
// says ("short", "version", "fromzero", "nocr"), with an ETag; "sound" and those hold each answer
// to 4 MiB/s, "slow" to 150 kB/s, so that large segments come in parts. "once": a signed link
// that serves once; "emptyonce": a segment's first answer an empty 200; "keyonce": the key's
// first answer 404;
// "pausing": neither type nor end, three segments for six seconds, then all and the end;
// "phrase": the playlist answered "404 No space left on device".
class Cdn
{
public:
    explicit Cdn(fs::path streams)
        : streams_(std::move(streams))
    { }

    std::string url(const std::string& kind, const std::string& form, int run) const
    {
        return server_.url("/" + kind + "/" + form + "-" + std::to_string(run) + "/index.m3u8");
    }
    std::uint64_t sent() const { return sent_; }

private:
    void serve(const HostileServer::Request& request, HostileServer::Connection& connection)
    {
        const std::string path = request.path();
        const size_t kindEnd = path.find('/', 1);
        const size_t runEnd = path.find('/', kindEnd + 1);
        const std::string kind = path.substr(1, kindEnd - 1);
        const std::string run = path.substr(kindEnd + 1, runEnd - kindEnd - 1);
        const std::string form = run.substr(0, run.find('-'));
        const std::string name = path.substr(runEnd + 1);
        std::string bytes = support::readWholeFile((streams_ / form / name).string()).value_or("");
        int hit = 0;
        {
            std::lock_guard lock(mutex_);
            hit = ++hits_[path];
            if (hit == 1 && name == "index.m3u8")
                first_[path] = Clock::now();
        }
        if (kind == "phrase" && name == "index.m3u8") {
            connection.send("HTTP/1.1 404 No space left on device\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (kind == "pausing" && name == "index.m3u8") {
            std::lock_guard lock(mutex_);
            if (Clock::now() - first_[path] < std::chrono::seconds(6))
                bytes = bytes.substr(0, bytes.find("seg002.ts") + 10);
        }
        const bool refuse = (kind == "once" && hit > 1 && name.ends_with(".ts"))
            || (kind == "keyonce" && name == "key.bin" && hit == 1);
        if (bytes.empty() || refuse) {
            connection.send(HostileServer::head(refuse && kind == "once" ? 403 : 404, "text/plain"));
            return;
        }
        if (!name.ends_with(".ts") || kind == "emptyonce" || kind == "keyonce" || kind == "pausing") {
            if (kind == "emptyonce" && name == "seg003.ts" && hit == 1)
                bytes.clear();
            send(connection,
                HostileServer::head(
                    200, "application/octet-stream", 0, "Content-Length: " + std::to_string(bytes.size()) + "\r\n"),
                bytes);
            return;
        }
        // 4 MiB/s, or 150 kB/s for the slow CDN: a piece a tenth of a second.
        sent_ += answerAsCdn(kind, std::move(bytes), name, hit, request, connection, kind == "slow" ? 15'000 : 419'430,
            std::chrono::milliseconds(100));
    }

    void send(HostileServer::Connection& connection, const std::string& head, const std::string& body)
    {
        if (connection.send(head + body))
            sent_ += body.size();
    }

    fs::path streams_;
    std::mutex mutex_;
    std::map<std::string, int> hits_;
    std::map<std::string, Clock::time_point> first_;
    std::atomic<std::uint64_t> sent_ = 0;
    // Last: it stops, and its connections end, before what they use goes.
    HostileServer server_ {[this](const HostileServer::Request& request, HostileServer::Connection& connection) {
                               serve(request, connection);
                           },
        0, 32 * 1024};
};

// The packets of a converted file, one line each; empty when it has none.
std::string packetsOf(const fs::path& file)
{
    if (!fs::exists(file))
        return {};
    std::string packets;
    convert::runCaptured({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-map", "0", "-c",
                             "copy", "-f", "framemd5", "-"},
        [&](std::string_view chunk) { packets += chunk; });
    return packets;
}

// How one lesson ended, in one converter's hands.
struct Verdict
{
    std::string status; // "completed", "segments-missing", …, or ffmpeg's exit status
    bool own = false; // its packets are the lesson's own whole
    double seconds = 0;
    std::uint64_t sent = 0; // by the server meanwhile
    std::string file; // where the lesson went
};

std::string describe(const Verdict& verdict)
{
    std::string text = verdict.status;
    if (verdict.status == "completed" || verdict.status == "exit 0")
        text += verdict.own ? ", = sound" : ", OTHER PACKETS";
    char figures[64];
    std::snprintf(
        figures, sizeof figures, " (%.1f s, %.1f MB)", verdict.seconds, static_cast<double>(verdict.sent) / 1e6);
    return text + figures;
}

// A mirevan-cli in a run directory of its own, beside the transcoder, with its default settings.
class Converter
{
public:
    Converter(const fs::path& work, const std::string& cli)
        : work_(work)
    {
        fs::create_directories(work_ / "mzbh");
        fs::copy_file(cli, work_ / "mirevan-cli");
        fs::copy_file(MIREVAN_TRANSCODER_SOURCE, work_ / "mzbh" / "M3U8");
    }

    // Converts the lessons (link, name) into `folder`: each lesson-finished event.
    std::vector<Json> convert(const std::vector<std::pair<std::string, std::string>>& lessons, const fs::path& folder)
    {
        fs::create_directories(folder);
        const fs::path list = work_ / "list.txt";
        std::ofstream out(list, std::ios::trunc);
        for (const auto& [link, name] : lessons)
            out << link << "----" << name << "\n";
        out.close();
        std::string output;
        convert::runCaptured(
            {(work_ / "mirevan-cli").string(), "--json", "convert", list.string(), "-d", folder.string()},
            [&](std::string_view chunk) { output += chunk; });
        std::vector<Json> finished;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const Json event = Json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == "lesson-finished")
                finished.push_back(event);
        }
        return finished;
    }

private:
    fs::path work_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <mirevan-cli> [<mirevan-cli> …]\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / "mirevan-integrity-bench";
    fs::remove_all(work);
    makeStreams(work / "streams");
    Cdn cdn(work / "streams");
    std::vector<Converter> converters;
    for (int i = 1; i < argc; ++i)
        converters.emplace_back(work / ("cli" + std::to_string(i)), argv[i]);
    int run = 0;
    std::map<std::string, std::string> reference;
    for (const char* form : {"big", "large", "plain", "aes"}) {
        const fs::path file = work / (std::string(form) + ".MP4");
        convert::runCaptured(convert::transcoderCommand("ffmpeg", {cdn.url("sound", form, ++run), file.string()}),
            [](std::string_view) {});
        reference[form] = packetsOf(file);
    }

    struct Case
    {
        const char* kind;
        const char* form;
        const char* what;
    };
    const std::vector<Case> cases {
        {"slow", "big", "slow CDN: 150 kB/s a connection, segments of 4 MB"},
        {"short", "large", "short 206 of a part: half its body, no length, a close"},
        {"version", "large", "the segment changes between requests (ETag A, then B)"},
        {"once", "large", "single-use links: a second GET is refused (403)"},
        {"fromzero", "large", "every range answered from byte 0"},
        {"nocr", "large", "206 without Content-Range"},
        {"emptyonce", "plain", "a segment answered with an empty 200 once"},
        {"keyonce", "aes", "the AES key refused (404) once"},
        {"pausing", "plain", "a live playlist that pauses 6 s, neither type nor end"},
    };
    std::printf("%-56s | %-30s", "server", "ffmpeg alone");
    for (int i = 1; i < argc; ++i)
        std::printf(" | %-34s", argv[i]);
    std::printf("\n");
    std::vector<Verdict> slow;
    double slowAlone = 0;
    for (const Case& each : cases) {
        std::printf("%-56s", each.what);
        std::fflush(stdout);
        const fs::path file = work / "alone.MP4";
        fs::remove(file);
        const std::uint64_t sentBefore = cdn.sent();
        Verdict alone;
        alone.seconds = wallSeconds([&] {
            const auto exit = convert::runCaptured(
                convert::transcoderCommand("ffmpeg", {cdn.url(each.kind, each.form, ++run), file.string()}),
                [](std::string_view) {});
            alone.status = "exit " + std::to_string(exit.value_or(-1));
        });
        alone.sent = cdn.sent() - sentBefore;
        alone.own = packetsOf(file) == reference[each.form];
        std::printf(" | %-30s", describe(alone).c_str());
        std::fflush(stdout);
        for (size_t i = 0; i < converters.size(); ++i) {
            const fs::path folder = work / ("out" + std::to_string(++run));
            const std::uint64_t before = cdn.sent();
            Verdict verdict;
            std::vector<Json> finished;
            verdict.seconds = wallSeconds([&] {
                finished = converters[i].convert({{cdn.url(each.kind, each.form, run), "lesson"}}, folder);
            });
            verdict.sent = cdn.sent() - before;
            verdict.status = finished.empty() ? "none" : finished.back().value("status", "?");
            verdict.own = packetsOf(folder / "lesson.MP4") == reference[each.form];
            std::printf(" | %-34s", describe(verdict).c_str());
            std::fflush(stdout);
            if (each.kind == std::string("slow"))
                slow.push_back(verdict);
        }
        if (each.kind == std::string("slow"))
            slowAlone = alone.seconds;
        std::printf("\n");
    }
    for (size_t i = 0; i < slow.size(); ++i) {
        const bool met = slow[i].status == "completed" && slow[i].own && slow[i].seconds <= slowAlone;
        std::printf("slow CDN, %s: %s, %.1f s against ffmpeg alone's %.1f s (target: complete and no slower: %s)\n",
            argv[i + 1], describe(slow[i]).c_str(), slow[i].seconds, slowAlone, verdict(met));
    }

    // The batch's own promises, each converter in a folder of its own.
    std::printf("\nbatch:\n");
    for (size_t i = 0; i < converters.size(); ++i) {
        std::printf("  %s\n", argv[i + 1]);
        const fs::path folder = work / ("batch" + std::to_string(i));
        // A server's reason phrase, then a sound lesson.
        const auto phrase = converters[i].convert(
            {{cdn.url("phrase", "plain", ++run), "phrase"}, {cdn.url("sound", "plain", ++run), "after"}}, folder);
        std::printf("    \"404 No space left on device\", then a sound lesson: %s\n",
            phrase.size() == 2 ? (phrase[0].value("status", "?") + ", " + phrase[1].value("status", "?")).c_str()
                               : ("only " + std::to_string(phrase.size()) + " lesson(s) finished").c_str());
        // Two lists with the same name and other lessons.
        const auto first = converters[i].convert({{cdn.url("sound", "plain", ++run), "第1课"}}, folder);
        const auto second = converters[i].convert({{cdn.url("sound", "aes", ++run), "第1课"}}, folder);
        const std::string secondFile = second.empty() ? "" : second.back().value("file", "");
        std::printf("    list B after list A, same name, another lesson: %s%s; 第1课.MP4 is A's: %s\n",
            second.empty() ? "none" : second.back().value("status", "?").c_str(),
            secondFile.empty() ? "" : (" into " + fs::path(secondFile).filename().string()).c_str(),
            packetsOf(folder / "第1课.MP4") == reference["plain"] ? "yes" : "NO");
        // The user's own file at a lesson's name.
        std::ofstream(folder / "mine.MP4") << "the user's own";
        converters[i].convert({{cdn.url("sound", "plain", ++run), "mine"}}, folder);
        std::printf("    the user's own file at the lesson's name: %s\n",
            support::readWholeFile((folder / "mine.MP4").string()) == "the user's own" ? "kept" : "REPLACED");
    }
    fs::remove_all(work);
}
