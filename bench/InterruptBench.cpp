// Ctrl+C against the built mirevan-cli in every phase that waits on the network, each against an
// answer that drips in for ever (ten bytes ten times a second), half a second after its request:
// how long from SIGINT to its end (target: 2 s at the most in every phase, with exit status 130). The platform is
// played on the compiled-in shop address, 127.0.0.1:8360 by default, which must be free.
//
// Usage: InterruptBench <mirevan-cli>

#include "CliBench.h"
#include "account/StoredCookie.h"
#include "convert/CommandRunner.h"
#include "support/AtomicFile.h"
#include "support/IniFile.h"
#include "support/ShopProfile.h"
#include "web/HostileServer.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace support = mirevan::support;
namespace convert = mirevan::convert;
using Clock = std::chrono::steady_clock;

// One row of the table in main: a state the program is brought to and then interrupted in. The
// main loop turns arguments into a command line, makes the server drip on the path in dripping,
// and sends SIGINT once that path has been asked for. The file member is read only for rows that
// contain "{list}"; the others leave it empty. The transcoder member says whether mzbh/M3U8 is in
// place before the start.
struct Phase
{
    const char* name;
    // "{list}": a list of the one lesson /lesson/<file>; "{out}": the folder for the lessons.
    std::vector<std::string> arguments;
    std::string file;
    std::string dripping;
    bool transcoder;
};

// The port of the compiled-in shop address.
int shopPort()
{
    const std::string_view base = mirevan::support::shopProfile.shopBaseUrl;
    const size_t colon = base.rfind(':');
    return colon != std::string_view::npos && colon > base.find("://") ? std::stoi(std::string(base.substr(colon + 1)))
                                                                       : 80;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <mirevan-cli>\n", argv[0]);
        return 2;
    }
    // Twenty seconds of a real lesson in segments of one; the transcoder is well into it (its
    // probe done) at the eleventh.
    const fs::path work = fs::temp_directory_path() / "mirevan-interrupt-bench";
    const fs::path stream = work / "stream";
    // What an aborted run left behind has to go first: copy_file below refuses to overwrite an
    // existing file.
    fs::remove_all(work);
    fs::create_directories(stream);
    fs::create_directories(work / "mzbh");
    // Ten frames a second with a key frame every tenth let the stream be cut at each second,
    // giving seg000.ts to about seg019.ts. A list size of 0 keeps all of them in index.m3u8.
    convert::runCaptured(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
            "20", "-c:v", "libx264", "-g", "10", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
            "-hls_segment_filename", (stream / "seg%03d.ts").string(), (stream / "index.m3u8").string()},
        [](std::string_view) {});
    // The handler captures this by reference, so assigning it in the loop below changes which path
    // drips without a new server. It is declared before the server so that it outlives it.
    std::string dripping;
    HostileServer platform(
        [&](const HostileServer::Request& request, HostileServer::Connection& connection) {
            const std::string path = request.path();
            // The playlists go out through this helper too, under the same content type as the
            // real JSON answers.
            const auto json = [&](const std::string& body) {
                connection.send(HostileServer::head(200, "application/json", body.size()) + body);
            };
            // This test comes first because a dripping path may also have a proper answer further
            // down: seg010.ts exists in the stream folder and would otherwise be sent whole.
            if (path == dripping)
                dripForever(connection);
            else if (path == "/auth/get_user_info")
                json(R"({"code":0,"data":{"user_info":{"user_id":"u1"}}})");
            else if (path == "/page/624040")
                connection.send(HostileServer::head(200, "text/html", 2) + "ok");
            else if (path == "/auth/authorize_qr_code")
                json(R"({"code":0,"data":{"code":"c1","qr_code_url":"http://127.0.0.1/qr"}})");
            else if (path == "/lesson/master.m3u8")
                json("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nvariant.m3u8\n");
            else if (path == "/lesson/aes.m3u8")
                json("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
                     "#EXTINF:1,\nseg000.ts\n#EXT-X-ENDLIST\n");
            else if (const auto file = support::readWholeFile((stream / path.substr(8)).string());
                     file && path.starts_with("/lesson/"))
                connection.send(HostileServer::head(200, "video/mp2t", file->size()) + *file);
            else
                connection.send(HostileServer::head(404, "text/plain", 1) + "-");
        },
        shopPort());
    if (platform.port() == 0) {
        std::fprintf(stderr, "port %d is taken: stop the demo shop first\n", shopPort());
        return 1;
    }
    const std::string address = "http://127.0.0.1:" + std::to_string(platform.port());

    // The program is run from a copy in the work folder, the same folder that receives the cookie,
    // the settings and mzbh.
    fs::copy_file(argv[1], work / "mirevan-cli");
    ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    mirevan::account::writeStoredCookie(work.string(), "pc_user_key=k1");
    std::ofstream(work / "list.txt");

    // Segments are numbered from 0, so seg010.ts is the eleventh. The last two rows differ only in
    // their name, which selects the number of transfers below.
    const Phase phases[] = {
        {"login poll", {"login"}, "", "/auth/authorize_status", false},
        {"catalogue page", {"catalogue", "--grade", "1"}, "", "/api/xe.goods.relation.get/1.0.0", false},
        {"transcoder download", {"convert", "{list}", "-d", "{out}", "--yes"}, "index.m3u8", "/tools/M3U8", false},
        {"playlist", {"convert", "{list}", "-d", "{out}"}, "dripping.m3u8", "/lesson/dripping.m3u8", true},
        {"variant", {"convert", "{list}", "-d", "{out}"}, "master.m3u8", "/lesson/variant.m3u8", true},
        {"key", {"convert", "{list}", "-d", "{out}"}, "aes.m3u8", "/lesson/key.bin", true},
        {"segment", {"convert", "{list}", "-d", "{out}"}, "index.m3u8", "/lesson/seg010.ts", true},
        {"segment, without the prefetcher", {"convert", "{list}", "-d", "{out}"}, "index.m3u8", "/lesson/seg010.ts",
            true},
    };
    double most = 0;
    bool allInterrupted = true;
    for (const Phase& phase : phases) {
        dripping = phase.dripping;
        // Each phase starts without the transcoder, whatever the phase before installed. The copy
        // below also needs the target to be absent.
        fs::remove(work / "mzbh" / "M3U8");
        if (phase.transcoder)
            fs::copy_file(MIREVAN_TRANSCODER_SOURCE, work / "mzbh" / "M3U8");
        // The name decides here: only a row whose name ends in "prefetcher" runs with 1 transfer,
        // the others with 8. Renaming that row would change what it measures.
        const bool direct = std::string_view(phase.name).ends_with("prefetcher");
        support::writeIniValue(support::configIniPath(work.string()), "下载", "并发数", direct ? "1" : "8");
        std::vector<std::string> arguments {(work / "mirevan-cli").string()};
        for (const std::string& argument : phase.arguments) {
            arguments.push_back(argument == "{list}" ? (work / "list.txt").string()
                    : argument == "{out}"            ? (work / "lessons").string()
                                                     : argument);
            // The temporary stream is closed at the end of the statement, so the list is complete
            // on disk before the program is started.
            if (argument == "{list}")
                std::ofstream(work / "list.txt") << address << "/lesson/" << phase.file << "----lesson\n";
        }
        // Two phases drip on seg010.ts, so the count may already be above zero. It is read before
        // the start; read later, it could include the very request being waited for.
        const int before = platform.requests(phase.dripping);
        const pid_t child = clibench::spawn(std::move(arguments));
        // Nothing may go on with such a value: kill() takes 0 as the caller's own process group
        // and -1 as every process it may signal.
        if (child <= 0) {
            std::perror("posix_spawn");
            return 1;
        }
        // Half a second after the request, whoever made it waits on it.
        const bool reached = platform.waitForRequests(phase.dripping, before + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The clock is read before the signal is sent, so its delivery counts towards the measured
        // time.
        const auto interrupted = Clock::now();
        ::kill(child, SIGINT);
        // One that does not end is ended after half a minute, and said so.
        int status = 0;
        // With WNOHANG, 0 means still running. Polling every millisecond keeps the error far below
        // the hundredths that are printed.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (Clock::now() - interrupted > std::chrono::seconds(30)) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - interrupted).count();
        // The program has to catch SIGINT and exit with 130 itself. One killed by the signal fails
        // WIFEXITED, even though a shell would report 130 for it as well.
        const bool exitedAsInterrupted = WIFEXITED(status) && WEXITSTATUS(status) == 130;
        allInterrupted = allInterrupted && reached && exitedAsInterrupted;
        // A phase that was never reached, or that had to be killed, still counts towards the
        // longest time.
        most = std::max(most, seconds);
        std::printf("%-32s %.2f s after Ctrl+C%s\n", phase.name, seconds,
            !reached                  ? " (the phase was never reached)"
                : exitedAsInterrupted ? ""
                                      : " (not exit status 130)");
    }
    std::printf("the longest: %.2f s (target: <= 2 s)%s\n", most,
        allInterrupted ? "" : "; not every phase ended as interrupted");
    fs::remove_all(work);
    // A missed target shows only in the printed text; the exit status is non-zero just for wrong
    // usage or a failed setup.
    return 0;
}
