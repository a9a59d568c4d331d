#include "hls/SegmentPrefetcher.h"

#include "TemporaryDirectory.h"
#include "convert/BatchConversion.h"
#include "convert/CommandRunner.h"
#include "convert/TranscoderOutputParser.h"
#include "support/AtomicFile.h"
#include "web/HostileServer.h"
#include "web/TestServer.h"
#include "web/WebFetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace mirevan;
using namespace mirevan::hls;

namespace {

// HLS streams of the same four seconds made by ffmpeg in the forms a lesson may come in, served
// on 127.0.0.1: /plain/ (MPEG-TS segments, relative URIs), /fmp4/ (EXT-X-MAP), /aes/ (AES-128,
// key.bin), /single/ (byte ranges of one file), /plain/absolute.m3u8 (absolute URIs),
// /plain/master.m3u8 (a master playlist), /redirect/… (302 to /plain/…). /faulty/ serves the
// plain stream with seg000 failing once (500) and seg002 missing (404); /breakonce/ with seg001
// breaking off half-way the first time.
class Streams : public testing::Test
{
public:
    static void SetUpTestSuite()
    {
        directory = new TemporaryDirectory;
        std::ofstream(directory->file("key.bin")) << "0123456789abcdef";
        std::ofstream(directory->file("keyinfo")) << "key.bin\n" << directory->file("key.bin") << "\n";
        const std::vector<std::pair<std::string, std::vector<std::string>>> forms {
            {"plain", {}},
            {"fmp4", {"-hls_segment_type", "fmp4"}},
            {"aes", {"-hls_key_info_file", directory->file("keyinfo")}},
            {"single", {"-hls_flags", "single_file"}},
        };
        for (const auto& [form, flags] : forms) {
            const std::string out = directory->file(form);
            std::filesystem::create_directory(out);
            std::vector<std::string> command {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "4", "-c:v", "libx264",
                "-g", "10", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0"};
            command.insert(command.end(), flags.begin(), flags.end());
            if (form != "single")
                command.insert(
                    command.end(), {"-hls_segment_filename", out + (form == "fmp4" ? "/seg%03d.m4s" : "/seg%03d.ts")});
            command.push_back(out + "/index.m3u8");
            made = made && convert::runCaptured(command, [](std::string_view) {}) == 0;
        }
        std::filesystem::copy_file(directory->file("key.bin"), directory->file("aes/key.bin"));
    }
    static void TearDownTestSuite() { delete directory; }

    void SetUp() override
    {
        if (!made)
            GTEST_SKIP() << "ffmpeg could not make the streams";
        server.server().Get(R"(/(\w+)/([\w.]+))", [this](const httplib::Request& request, httplib::Response& response) {
            std::string form = request.matches[1];
            const std::string name = request.matches[2];
            {
                std::lock_guard lock(mutex);
                ++hits[request.path];
            }
            if (form == "redirect") {
                response.set_redirect("/plain/" + name);
                return;
            }
            if (form == "breakonce") {
                form = "plain";
                if (name == "seg001.ts" && hitsOf(request.path) == 1) {
                    // Half, then the connection goes.
                    auto bytes = std::make_shared<std::string>(
                        support::readWholeFile(directory->file("plain/" + name)).value_or(""));
                    response.set_content_provider(
                        bytes->size(), "video/mp2t", [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                            return offset == 0 && sink.write(bytes->data(), bytes->size() / 2);
                        });
                    return;
                }
            }
            if (form == "faulty") {
                if ((name == "seg000.ts" && hitsOf(request.path) == 1) || name == "seg002.ts") {
                    response.status = name == "seg002.ts" ? 404 : 500;
                    return;
                }
                form = "plain";
            }
            std::string bytes = support::readWholeFile(directory->file(form + "/" + name)).value_or("");
            if (name == "absolute.m3u8" || name == "master.m3u8" || name == "variants.m3u8")
                bytes = generated(name);
            if (bytes.empty()) {
                response.status = 404;
                return;
            }
            response.set_content(bytes, name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
        });
        server.start();
    }

    std::string generated(const std::string& name) const
    {
        if (name == "master.m3u8")
            return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,CODECS=\"avc1.64000c,mp4a.40.2\"\nindex.m3u8\n";
        if (name == "variants.m3u8") {
            // Twenty variants of the stream; the transcoder reads the one of most bandwidth.
            std::string master = "#EXTM3U\n";
            for (int variant = 1; variant <= 20; ++variant)
                master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(variant * 1000)
                    + "\nindex.m3u8?v=" + std::to_string(variant) + "\n";
            return master;
        }
        std::string playlist = support::readWholeFile(directory->file("plain/index.m3u8")).value_or("");
        for (size_t at = 0; (at = playlist.find("seg", at)) != std::string::npos; at += 40)
            playlist.insert(at, server.url("/plain/"));
        return playlist;
    }
    int hitsOf(const std::string& path)
    {
        std::lock_guard lock(mutex);
        return hits[path];
    }

    // The transcoder's command on `link`; its status as the batch reads it, and the file.
    std::pair<convert::ConversionStatus, std::string> convert(const std::string& link, const std::string& name)
    {
        const std::string output = outputs.file(name + ".MP4");
        convert::TranscoderOutputParser parser([](const convert::ConversionUpdate&) {});
        const auto exit = convert::runCaptured(convert::transcoderCommand("ffmpeg", {link, output}),
            [&](std::string_view chunk) { parser.parseChunk(chunk); });
        parser.finish(exit, std::filesystem::exists(output) && std::filesystem::file_size(output) > 0);
        return {parser.status(), support::readWholeFile(output).value_or("")};
    }

    static PrefetchSettings settings(size_t parallel = 4)
    {
        return {.parallel = parallel, .userAgent = "Lavf/59.27.100"};
    }
    // Settings under which only a stop ends a fetch that drips in.
    static PrefetchSettings patient()
    {
        PrefetchSettings settings = Streams::settings();
        settings.resourceTimeLimit = std::chrono::hours(1);
        return settings;
    }

    // The streams once more, from a server at its worst: /breaking/ answers every range of its
    // single file from the file's start; /dripping/ drips its playlist in, /dripvariant/ the
    // variant of its master playlist, /dripkey/ its AES key.
    static HostileServer::Handler worstServer()
    {
        return [](const HostileServer::Request& request, HostileServer::Connection& connection) {
            const std::string path = request.path();
            const std::string form = path.substr(1, path.find('/', 1) - 1);
            const std::string name = path.substr(path.rfind('/') + 1);
            if ((form == "dripping" && name == "index.m3u8") || (form == "dripvariant" && name == "index.m3u8")
                || (form == "dripkey" && name == "key.bin")) {
                dripForever(connection, "application/octet-stream");
                return;
            }
            if (form == "dripvariant" && name == "master.m3u8") {
                const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000\nindex.m3u8\n";
                connection.send(HostileServer::head(200, "application/vnd.apple.mpegurl", master.size()) + master);
                return;
            }
            const std::string bytes = support::readWholeFile(directory->file(std::string(form == "dripkey" ? "aes"
                                                                                     : form == "breaking"  ? "single"
                                                                                                           : "plain")
                                                                 + "/" + name))
                                          .value_or("");
            const std::string range = request.header("Range");
            if (form == "breaking" && range.starts_with("bytes=")) {
                // As long a part as was asked, but always from the file's start.
                const size_t first = std::stoul(range.substr(6));
                const size_t last = std::stoul(range.substr(range.find('-') + 1));
                const size_t length = last - first + 1;
                connection.send(HostileServer::head(206, "video/mp2t", length,
                                    "Content-Range: bytes 0-" + std::to_string(length - 1) + "/"
                                        + std::to_string(bytes.size()) + "\r\n")
                    + bytes.substr(0, length));
                return;
            }
            connection.send(HostileServer::head(bytes.empty() ? 404 : 200, "video/mp2t", bytes.size()) + bytes);
        };
    }

    static inline TemporaryDirectory* directory = nullptr;
    static inline bool made = true;
    TemporaryDirectory outputs;
    std::mutex mutex;
    std::map<std::string, int> hits;
    // Last: they stop, and their handlers end, before what those use goes.
    TestServer server;
    HostileServer worst {worstServer()};
};

} // namespace

TEST_F(Streams, TheFileIsTheOneTheTranscoderMakesFromTheLink)
{
    for (const char* path : {"/plain/index.m3u8", "/plain/absolute.m3u8", "/plain/master.m3u8", "/fmp4/index.m3u8",
             "/aes/index.m3u8", "/single/index.m3u8", "/redirect/index.m3u8"}) {
        SCOPED_TRACE(path);
        const auto direct = convert(server.url(path), "direct");
        ASSERT_EQ(direct.first, convert::ConversionStatus::completed);
        const auto prefetcher = SegmentPrefetcher::takeOver(server.url(path), settings());
        ASSERT_TRUE(prefetcher);
        EXPECT_TRUE(prefetcher->address().starts_with("http://127.0.0.1:"));
        const auto through = convert(prefetcher->address(), "through");
        EXPECT_EQ(through.first, convert::ConversionStatus::completed);
        EXPECT_TRUE(through.second == direct.second)
            << "the files differ: " << through.second.size() << " bytes against " << direct.second.size();
    }
}

TEST_F(Streams, SegmentsComeOnceFromTheServerAFewAtATime)
{
    const auto prefetcher = SegmentPrefetcher::takeOver(server.url("/plain/index.m3u8"), settings(2));
    ASSERT_TRUE(prefetcher);
    EXPECT_EQ(convert(prefetcher->address(), "lesson").first, convert::ConversionStatus::completed);
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(hitsOf("/plain/seg00" + std::to_string(n) + ".ts"), 1);
    EXPECT_LE(prefetcher->mostAtOnce(), 2u);

    // Only the random path leads anywhere.
    web::WebFetchRequest guess;
    guess.url = prefetcher->address().substr(0, prefetcher->address().find('/', 8)) + "/0/index.m3u8";
    EXPECT_TRUE(web::webFetch(guess).empty());
    EXPECT_EQ(guess.status, 404);
}

TEST_F(Streams, VariantsCostNothingUntilReadAndShareOneThread)
{
    const auto prefetcher = SegmentPrefetcher::takeOver(server.url("/plain/variants.m3u8"), settings());
    ASSERT_TRUE(prefetcher);
    const auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
    // The addresses of a playlist the prefetcher serves.
    const auto addresses = [](const std::string& playlist) {
        web::WebFetchRequest request;
        request.url = playlist;
        std::vector<std::string> found;
        std::istringstream lines(web::webFetch(request));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("http://"))
                found.push_back(line);
        }
        return found;
    };
    // The transcoder opens the playlist of every variant: no segment is fetched for that, and
    // no thread is started. Counted once the prefetcher has answered: its server makes its
    // threads when it starts to serve, which may still be going on when takeOver returns.
    const std::vector<std::string> variants = addresses(prefetcher->address());
    ASSERT_EQ(variants.size(), 20u);
    const auto before = threads();
    std::vector<std::string> segments;
    for (const std::string& variant : variants)
        segments = addresses(variant);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(threads(), before);
    EXPECT_EQ(hitsOf("/plain/seg000.ts"), 0);
    // It looks into the first segment of one: that alone is fetched.
    web::WebFetchRequest first;
    first.url = segments[0];
    EXPECT_FALSE(web::webFetch(first).empty());
    EXPECT_EQ(hitsOf("/plain/seg000.ts"), 1);
    EXPECT_EQ(hitsOf("/plain/seg001.ts"), 0);
}

TEST_F(Streams, FailedSegmentsAreRetriedOrReportedAsMissing)
{
    // ffmpeg alone drops a first segment that fails once, as well as the missing seg002.
    const auto direct = convert(server.url("/faulty/index.m3u8"), "direct");
    EXPECT_EQ(direct.first, convert::ConversionStatus::segmentsMissing);
    hits.clear();
    const auto prefetcher = SegmentPrefetcher::takeOver(server.url("/faulty/index.m3u8"), settings());
    ASSERT_TRUE(prefetcher);
    const auto through = convert(prefetcher->address(), "through");
    EXPECT_EQ(through.first, convert::ConversionStatus::segmentsMissing);
    EXPECT_EQ(hitsOf("/faulty/seg000.ts"), 2);
    EXPECT_EQ(hitsOf("/faulty/seg002.ts"), 1); // final: asked again, it is not fetched again
    EXPECT_GT(through.second.size(), direct.second.size()) << "seg000 should be in it";
}

TEST_F(Streams, ASegmentThatBreaksOffIsTriedAgainThoughTheTranscoderReadsOn)
{
    // seg001.ts breaks half-way once; the transcoder has opened seg002.ts by then.
    const auto direct = convert(server.url("/plain/index.m3u8"), "direct");
    const auto prefetcher = SegmentPrefetcher::takeOver(server.url("/breakonce/index.m3u8"), settings(2));
    ASSERT_TRUE(prefetcher);
    const auto through = convert(prefetcher->address(), "through");
    EXPECT_EQ(through.first, convert::ConversionStatus::completed);
    EXPECT_TRUE(through.second == direct.second);
    EXPECT_EQ(hitsOf("/breakonce/seg001.ts"), 2);
    EXPECT_EQ(prefetcher->segmentsCutShort(), 0u);
}

TEST_F(Streams, APartFromTheWrongPlaceIsAFailureNotALesson)
{
    const auto prefetcher = SegmentPrefetcher::takeOver(worst.url("/breaking/index.m3u8"), settings());
    ASSERT_TRUE(prefetcher);
    EXPECT_EQ(convert(prefetcher->address(), "through").first, convert::ConversionStatus::segmentsMissing);
}

TEST_F(Streams, AStopEndsAPlaylistVariantOrKeyThatDripsIn)
{
    // The lesson's own playlist: no prefetcher, at once.
    {
        std::stop_source stop;
        std::thread stopper([&] {
            worst.waitForRequests("/dripping/index.m3u8");
            stop.request_stop();
        });
        EXPECT_FALSE(SegmentPrefetcher::takeOver(worst.url("/dripping/index.m3u8"), patient(), stop.get_token()));
        stopper.join();
    }
    // A variant or a key the transcoder waits for: its transfer ends, and with it the wait.
    for (const auto& [link, dripping] : {std::pair {"/dripvariant/master.m3u8", "/dripvariant/index.m3u8"},
             std::pair {"/dripkey/index.m3u8", "/dripkey/key.bin"}}) {
        SCOPED_TRACE(link);
        std::stop_source stop;
        auto prefetcher = SegmentPrefetcher::takeOver(worst.url(link), patient(), stop.get_token());
        ASSERT_TRUE(prefetcher);
        std::thread transcoder([&] { convert(prefetcher->address(), "stopped"); });
        ASSERT_TRUE(worst.waitForRequests(dripping));
        stop.request_stop();
        transcoder.join();
        prefetcher.reset();
    }
    // Without a stop, a minute at the most.
    PrefetchSettings brief = settings();
    brief.resourceTimeLimit = std::chrono::seconds(1);
    EXPECT_FALSE(SegmentPrefetcher::takeOver(worst.url("/dripping/index.m3u8"), brief));
}

TEST_F(Streams, OnlyThisUserIsServed)
{
    const auto prefetcher = SegmentPrefetcher::takeOver(server.url("/plain/index.m3u8"), settings());
    ASSERT_TRUE(prefetcher);
    web::WebFetchRequest own;
    own.url = prefetcher->address();
    EXPECT_TRUE(web::webFetch(own).starts_with("#EXTM3U"));
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's request needs root to be made";
    // The address is in the transcoder's command line for every local user to read.
    std::string status;
    convert::runCaptured({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-o",
                             "/dev/null", "-w", "%{http_code}", prefetcher->address()},
        [&](std::string_view chunk) { status += chunk; });
    EXPECT_EQ(status, "403");
}

TEST_F(Streams, WhatItCannotTakeOverGoesToTheTranscoderUnchanged)
{
    // A live playlist (an event, not ended), one that is missing, a local file, another scheme,
    // no playlist.
    std::ofstream(directory->file("plain/live.m3u8"))
        << "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg000.ts\n";
    // One too large for a playlist.
    std::ofstream(directory->file("plain/huge.m3u8")) << "#EXTM3U\n"
                                                      << std::string(17 << 20, '#') << "\n#EXT-X-ENDLIST\n";
    for (const std::string& link :
        std::vector<std::string> {server.url("/plain/live.m3u8"), server.url("/plain/missing.m3u8"),
            directory->file("plain/index.m3u8"), std::string("ftp://127.0.0.1/x.m3u8"), server.url("/plain/seg000.ts"),
            "/nonexistent/lesson.m3u8", server.url("/plain/huge.m3u8")})
        EXPECT_FALSE(SegmentPrefetcher::takeOver(link, settings())) << link;
}
