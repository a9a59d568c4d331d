#pragma once

// Servers of HLS lessons on 127.0.0.1, sound and hostile, and the transcoder run on them, for the
// tests that hold what comes through the prefetcher against what the transcoder makes alone.

#include "TemporaryDirectory.h"
#include "convert/BatchConversion.h"
#include "convert/CommandRunner.h"
#include "convert/TranscoderOutputParser.h"
#include "hls/SegmentPrefetcher.h"
#include "support/AtomicFile.h"
#include "web/HostileCdn.h"
#include "web/HostileServer.h"
#include "web/TestServer.h"
#include "web/TunnelProxy.h"
#include "web/WebFetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

namespace lessons {

using namespace mirevan;
using namespace mirevan::hls;
using convert::ConversionStatus;

// An environment variable set for one scope.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const std::string& value)
        : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Counts itself while it lives.
class Counted
{
public:
    explicit Counted(std::atomic<int>& count)
        : count_(count)
    {
        ++count_;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { --count_; }

private:
    std::atomic<int>& count_;
};

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A stream of eight seconds as ffmpeg's HLS muxer makes it, in several forms, and the quirks of
// real CDNs around it: each case is a path prefix of one server (see serve()), or of the hostile
// one (see serveHostile()); and the transcoder's command on a link, alone or through a prefetcher.
class LessonServers : public testing::Test
{
public:
    static void SetUpTestSuite()
    {
        streams = new TemporaryDirectory;
        std::ofstream(streams->file("key.bin")) << "0123456789abcdef";
        std::ofstream(streams->file("keyinfo")) << "key.bin\n" << streams->file("key.bin") << "\n";
        struct Form
        {
            const char* name;
            const char* size;
            std::vector<std::string> flags;
        };
        const std::vector<Form> forms {
            {"plain", "160x120", {}},
            {"fmp4", "160x120", {"-hls_segment_type", "fmp4"}},
            {"aes", "160x120", {"-hls_key_info_file", streams->file("keyinfo")}},
            // Three variants of one lesson, and two video-only ones with an audio rendition.
            {"v0", "96x72", {}},
            {"v1", "160x120", {}},
            {"v2", "320x240", {}},
            {"vv0", "96x72", {"-an"}},
            {"vv1", "320x240", {"-an"}},
            {"a0", "160x120", {"-vn"}},
            // Two segments of megabytes (noise does not compress), fetched in parts.
            {"large", "320x240", {"-hls_time", "4", "-vf", "noise=alls=40:allf=t+u", "-qp", "22"}},
            // Two of some ten megabytes: more than the connections to the transcoder hold.
            {"big", "640x360", {"-hls_time", "4", "-vf", "noise=alls=40:allf=t+u", "-qp", "22"}},
        };
        for (const Form& form : forms) {
            const std::string out = streams->file(form.name);
            std::filesystem::create_directory(out);
            std::vector<std::string> command {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                std::string("testsrc=size=") + form.size + ":rate=10", "-f", "lavfi", "-i", "sine=frequency=440", "-t",
                "8", "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                "-hls_segment_filename",
                out + (form.flags.size() == 2 && form.flags[1] == "fmp4" ? "/seg%03d.m4s" : "/seg%03d.ts")};
            command.insert(command.end(), form.flags.begin(), form.flags.end());
            command.push_back(out + "/index.m3u8");
            made = made && convert::runCaptured(command, [](std::string_view) {}) == 0;
        }
        std::filesystem::copy_file(streams->file("key.bin"), streams->file("aes/key.bin"));
        // The plain form once more, every file gzip-encoded.
        std::filesystem::copy(streams->file("plain"), streams->file("gzip"));
        for (const auto& file : std::filesystem::directory_iterator(streams->file("gzip")))
            made = made && convert::runCaptured({"gzip", file.path().string()}, [](std::string_view) {}) == 0;
    }
    static void TearDownTestSuite() { delete streams; }

    void SetUp() override
    {
        if (!made)
            GTEST_SKIP() << "ffmpeg could not make the streams";
        for (TestServer* each : {&origin, &trusted, &untrusted}) {
            // Keep-alive connections hold a thread each: enough for every transfer at once.
            each->server().new_task_queue = [] { return new httplib::ThreadPool(48); };
            each->server().Get(R"(/(\w+)/(.*))",
                [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); });
        }
        origin.start();
        trusted.start();
        untrusted.start();
        proxy.server().Get(
            ".*", [this](const httplib::Request& request, httplib::Response& response) { forward(request, response); });
        proxy.start();
    }

    // The file a request names, of the form the case is made from.
    static std::string fileOf(const std::string& kase, std::string name)
    {
        static const std::map<std::string, std::string> forms {{"long", "plain"}, {"longfmp4", "fmp4"},
            {"query", "plain"}, {"cookie", "aes"}, {"gzip", "plain"}, {"vod", "plain"}, {"stale", "plain"},
            {"growing", "plain"}, {"crowded", "plain"}, {"proxied", "plain"}, {"https", "aes"}, {"untrusted", "aes"},
            {"retry", "plain"}, {"once", "plain"}, {"png", "plain"}, {"jpg", "plain"}, {"refused", "plain"},
            {"named", "plain"}, {"redirected", "plain"}, {"tab", "plain"}};
        const auto form = forms.find(kase);
        std::erase(name, '\t'); // "seg\t001.ts" of the case "tab"
        if (name.find('-') != std::string::npos && !name.ends_with(".m3u8"))
            name = name.substr(name.rfind('-') + 1); // a long hashed name: "<hash>-seg000.ts"
        return streams->file((form == forms.end() ? kase : form->second) + "/" + name);
    }

    // The playlist of a case, as its CDN would write it.
    std::string playlistOf(const std::string& kase, const std::string& name)
    {
        const std::string hash(64, 'a');
        if (kase == "master3") {
            return "#EXTM3U\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=96x72\n/v0/index.m3u8\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x240\n/v2/index.m3u8\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=250000,RESOLUTION=160x120\n/v1/index.m3u8\n";
        }
        if (kase == "audiogroup") {
            return "#EXTM3U\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"main\",DEFAULT=YES,URI=\"/a0/index.m3u8\"\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=96x72,AUDIO=\"aac\"\n/vv0/index.m3u8\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x240,AUDIO=\"aac\"\n/vv1/index.m3u8\n";
        }
        std::string text = support::readWholeFile(fileOf(kase, name)).value_or("");
        if (kase == "long")
            return replaceAll(text, "seg", "0f" + hash + "-seg"); // 75 characters
        if (kase == "longfmp4")
            return replaceAll(replaceAll(text, "seg", hash + hash.substr(0, 8) + "-seg"), "init.mp4",
                hash + "-init.mp4"); // 83 characters
        if (kase == "query")
            return replaceAll(text, "seg", "get?file=seg");
        if (kase == "png" || kase == "jpg")
            return replaceAll(text, ".ts", "." + kase);
        if (kase == "refused") // one segment where nothing listens
            return replaceAll(text, "seg001.ts", "http://127.0.0.1:1/seg001.ts");
        if (kase == "tab") // a name libcurl takes for no address; the transcoder fetches it
            return replaceAll(text, "seg001.ts", "seg\t001.ts");
        // Segments on a server by a name only the tunnelling proxy knows: over https, or over
        // http redirected to https.
        if (kase == "named")
            return replaceAll(text, "seg", "https://cdn.lesson.test:" + std::to_string(trusted.port()) + "/plain/seg");
        if (kase == "redirected")
            return replaceAll(text, "seg", "http://cdn.lesson.test:" + std::to_string(origin.port()) + "/tohttps/seg");
        if (kase == "names") { // as a hostile or careless CDN may write them
            return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                   "#EXTINF:1,\n..\n"
                   "#EXTINF:1,\nseg%2F..%2Fx.ts\n"
                   "#EXTINF:1,\nget?file=a/../b.ts&x=\x1b[2J\n"
                   "#EXTINF:1,\nd\xC3\xA9j\xC3\xA0.m4s?t=1#frag\n"
                   "#EXTINF:1,\nhttp://[oops/\x1b"
                   "e.ts\n"
                   "#EXT-X-ENDLIST\n";
        }
        if (kase == "stale")
            return replaceAll(text, "#EXT-X-ENDLIST\n", "");
        if (kase == "growing") // a segment more at every reload
            return replaceAll(text, "#EXT-X-ENDLIST\n", "") + "#EXTINF:1,\nseg00"
                + std::to_string(hitsOf("/growing/index.m3u8")) + ".ts\n";
        if (kase == "vod")
            return replaceAll(
                replaceAll(text, "#EXT-X-ENDLIST\n", ""), "#EXTM3U\n", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n");
        if (kase == "https" || kase == "untrusted") {
            const TestServer& host = kase == "https" ? trusted : untrusted;
            return replaceAll(
                replaceAll(text, "seg", host.url("/aes/seg")), "\"key.bin\"", "\"" + host.url("/aes/key.bin") + "\"");
        }
        return text;
    }

    void serve(const httplib::Request& request, httplib::Response& response)
    {
        const std::string kase = request.matches[1];
        std::string name = request.matches[2];
        if (name == "get")
            name = request.get_param_value("file");
        // Segments disguised as pictures; the PNG ones with a picture's header in front.
        std::string disguise;
        if ((kase == "png" || kase == "jpg") && name.ends_with("." + kase)) {
            name = name.substr(0, name.size() - 3) + "ts";
            if (kase == "png")
                disguise = std::string(
                    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
        }
        {
            std::lock_guard lock(mutex);
            ++hits[request.path];
            if (request.has_header("Icy-MetaData"))
                ++transcoderHits[kase];
            const std::string range = request.get_header_value("Range");
            if (!range.empty() && !range.ends_with("-"))
                ++partsAsked[kase];
        }
        if (kase == "tohttps") {
            response.set_redirect("https://cdn.lesson.test:" + std::to_string(trusted.port()) + "/plain/" + name, 301);
            return;
        }
        if (kase == "once" && name.ends_with(".m3u8") && hitsOf(request.path) > 1) {
            response.status = 403; // a link that serves once
            return;
        }
        if (kase == "cookie") {
            const std::string cookies = request.get_header_value("Cookie");
            if (name.ends_with(".m3u8")) {
                response.set_header("Set-Cookie", "cdn=ok; Path=/cookie/");
                response.set_header("Set-Cookie", "other=no; Path=/elsewhere/");
            } else if (cookies.find("cdn=ok") == std::string::npos || cookies.find("other") != std::string::npos) {
                response.status = 403;
                return;
            }
        }
        if (kase == "retry" && name == "seg001.ts" && hitsOf(request.path) == 1) {
            response.status = 429;
            response.set_header("Retry-After", "1");
            return;
        }
        // At most six at a time for a client, refused at once beyond.
        std::optional<Counted> crowd;
        if (kase == "crowded" && !name.ends_with(".m3u8")) {
            crowd.emplace(atOnce);
            if (atOnce > 6) {
                {
                    std::lock_guard lock(mutex);
                    ++refusals;
                }
                refused.notify_all();
                response.status = 503;
                return;
            }
            // Held until the client has taken its refusal in (its note says so), so that its
            // transfers are under way together whatever the machine's load; a client that never
            // sends a seventh (the transcoder alone) is not held.
            std::unique_lock lock(mutex);
            refused.wait_for(lock, std::chrono::seconds(60), [&] {
                return !holdCrowd || std::ranges::any_of(notes, [](const std::string& note) {
                    return note.find("transfers at once") != std::string::npos;
                });
            });
        }
        std::string bytes = name.ends_with(".m3u8") ? playlistOf(kase, name)
                                                    : support::readWholeFile(fileOf(kase, name)).value_or("");
        if (!bytes.empty())
            bytes.insert(0, disguise);
        if (bytes.empty()) {
            response.status = 404;
            return;
        }
        {
            std::lock_guard lock(mutex);
            static const std::regex variant("v\\d|vv\\d|a0");
            // What is sent of it: the range asked for, as far as it goes.
            size_t sent = bytes.size();
            if (request.ranges.size() == 1 && request.ranges[0].first >= 0) {
                const auto [first, last] = request.ranges[0];
                sent = std::min(last < 0 ? bytes.size() : static_cast<size_t>(last) + 1, bytes.size())
                    - std::min(static_cast<size_t>(first), bytes.size());
            }
            bytesSent[std::regex_match(kase, variant) ? "variants" : kase] += sent;
        }
        response.set_content(bytes, name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
    }

    // /gzip/: every answer gzip-encoded, whole (a range asked for or not), as some servers send
    // them. /slow/: the AES stream, its key and a segment answered after 25 s (a cold cache, a slow
    // key service), or when the server goes.
    static HostileServer::Handler rawServer()
    {
        return [](const HostileServer::Request& request, HostileServer::Connection& connection) {
            const std::string path = request.path();
            if (path.starts_with("/slow/")) {
                const std::string name = path.substr(6);
                if ((name == "key.bin" || name == "seg002.ts") && !connection.pause(std::chrono::seconds(25)))
                    return;
                const std::string bytes = support::readWholeFile(streams->file("aes/" + name)).value_or("");
                connection.send(
                    HostileServer::head(bytes.empty() ? 404 : 200, "application/octet-stream", bytes.size()) + bytes);
                return;
            }
            const std::string bytes = support::readWholeFile(streams->file(path.substr(1)) + ".gz").value_or("");
            connection.send(HostileServer::head(bytes.empty() ? 404 : 200, "application/octet-stream", bytes.size(),
                                "Content-Encoding: gzip\r\n")
                + bytes);
        };
    }

    // CDNs at their worst with what a segment's parts ask of them, and origins that fail once:
    // /<kind>/<run>/<file> (a run of its own for each conversion, which counts its requests).
    // Segments are answered as answerAsCdn() says ("short", "version", "fromzero", "nocr"), each
    // answer held to 4 MiB/s, so that large ones come in parts. "once": a signed link that serves
    // once (403 after). "dawdle":
    // the first segment's last bytes after 7 s, whole answers otherwise, no ETag. "emptyonce": a
    // segment answered with an empty 200 the first time. "keyonce": the key refused (404) the
    // first time. "pausing": a live playlist of three segments, neither type nor end, that has all
    // its segments and its end only from six seconds after its first request on.
    void serveHostile(const HostileServer::Request& request, HostileServer::Connection& connection)
    {
        const std::string path = request.path();
        const size_t kindEnd = path.find('/', 1);
        const size_t runEnd = path.find('/', kindEnd + 1);
        const std::string kind = path.substr(1, kindEnd - 1);
        const std::string name = path.substr(runEnd + 1);
        static const std::map<std::string, std::string> forms {
            {"dawdle", "big"}, {"emptyonce", "plain"}, {"keyonce", "aes"}, {"pausing", "plain"}};
        const auto form = forms.find(kind);
        std::string bytes
            = support::readWholeFile(streams->file((form == forms.end() ? "large" : form->second) + "/" + name))
                  .value_or("");
        int hit = 0;
        {
            std::lock_guard lock(mutex);
            hit = ++hits[path];
            if (hit == 1 && kind == "pausing" && name == "index.m3u8")
                pausedAt = std::chrono::steady_clock::now();
            const std::string range = request.header("Range");
            if (!range.empty() && !range.ends_with("-"))
                ++partsAsked[kind];
        }
        if (kind == "pausing" && name == "index.m3u8" && std::chrono::steady_clock::now() - pausedAt < pause) {
            bytes = replaceAll(bytes, "#EXT-X-ENDLIST\n", "");
            bytes = bytes.substr(0, bytes.find("seg003.ts"));
        }
        const bool refuse = (kind == "once" && hit > 1 && !name.ends_with(".m3u8"))
            || (kind == "keyonce" && name == "key.bin" && hit == 1);
        if (bytes.empty() || refuse) {
            connection.send(HostileServer::head(bytes.empty() ? 404
                    : refuse && kind == "once"                ? 403
                                                              : 404,
                "text/plain"));
            return;
        }
        const bool segment = name.ends_with(".ts");
        if (!segment || kind == "emptyonce" || kind == "keyonce" || kind == "pausing") {
            if (kind == "emptyonce" && name == "seg001.ts" && hit == 1)
                bytes.clear();
            // With its length, an empty one too.
            connection.send(HostileServer::head(200, "application/octet-stream", 0,
                                "Content-Length: " + std::to_string(bytes.size()) + "\r\n")
                + bytes);
            return;
        }
        if (kind == "dawdle") {
            const size_t held = name == "seg000.ts" ? 64 * 1024 : 0;
            if (connection.send(
                    HostileServer::head(200, "video/mp2t", bytes.size()) + bytes.substr(0, bytes.size() - held))
                && held > 0 && connection.pause(std::chrono::seconds(7)))
                connection.send(bytes.substr(bytes.size() - held));
            return;
        }
        answerAsCdn(kind, std::move(bytes), name, hit, request, connection, 64 * 1024, std::chrono::milliseconds(16));
    }

    // An HTTP proxy that, as Squid's default rules do, refuses the loopback: all but the origin.
    void forward(const httplib::Request& request, httplib::Response& response)
    {
        const std::string base = origin.url("");
        if (!request.target.starts_with(base)) {
            response.status = 403;
            return;
        }
        ++proxied;
        httplib::Client client("127.0.0.1", origin.port());
        httplib::Headers headers;
        for (const char* name : {"Cookie", "User-Agent"}) {
            if (request.has_header(name))
                headers.emplace(name, request.get_header_value(name));
        }
        const auto answer = client.Get(request.target.substr(base.size()), headers);
        if (!answer) {
            response.status = 502;
            return;
        }
        response.status = answer->status;
        response.set_content(answer->body, answer->get_header_value("Content-Type"));
    }

    int hitsOf(const std::string& path)
    {
        std::lock_guard lock(mutex);
        return hits[path];
    }
    std::uint64_t bytesOf(const std::string& kase)
    {
        std::lock_guard lock(mutex);
        return bytesSent[kase];
    }
    void forget()
    {
        std::lock_guard lock(mutex);
        hits.clear();
        partsAsked.clear();
        bytesSent.clear();
        notes.clear();
        transcoderHits.clear();
    }

    // The transcoder's command on `link`: the status as the batch reads it and the packets of the
    // file ("-f framemd5", one line a packet), empty when there is no file. The lines that tell
    // why it failed go to `reasons`.
    std::pair<ConversionStatus, std::string> convert(const std::string& link, const std::string& name,
        std::vector<std::string> environment = {}, std::vector<std::string>* reasons = nullptr)
    {
        const std::string output = outputs.file(name + ".MP4");
        convert::TranscoderOutputParser parser([](const convert::ConversionUpdate&) {});
        const auto exit = convert::runCaptured(convert::transcoderCommand("ffmpeg", {link, output}),
            [&](std::string_view chunk) { parser.parseChunk(chunk); }, {.environment = std::move(environment)});
        const bool made = std::filesystem::exists(output) && std::filesystem::file_size(output) > 0;
        parser.finish(exit, made);
        if (reasons != nullptr)
            *reasons = parser.reasonLines();
        if (!made)
            return {parser.status(), ""};
        const std::string packets = outputs.file(name + ".framemd5");
        convert::runCaptured({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", output, "-map", "0", "-c", "copy",
                                 "-f", "framemd5", "-y", packets},
            [](std::string_view) {});
        std::string lines = support::readWholeFile(packets).value_or("");
        std::filesystem::remove(output);
        return {parser.status(), lines};
    }

    // The same through a prefetcher, as a batch runs it (eight transfers, the default); what it
    // notes goes to `notes`. `failures`: what it could not fetch, and why.
    // `unchangedFor`: how long a playlist with neither its type nor its end must stay the same.
    std::pair<ConversionStatus, std::string> convertThrough(const std::string& link, const std::string& name,
        std::vector<std::string>* failures = nullptr, std::chrono::milliseconds unchangedFor = std::chrono::seconds(30))
    {
        const auto prefetcher = SegmentPrefetcher::takeOver(link,
            {.parallel = 8,
                .userAgent = "Lavf/59.27.100",
                .unchangedFor = unchangedFor,
                .note = [this](const std::string& note) {
                    {
                        std::lock_guard lock(mutex);
                        notes.push_back(note);
                    }
                    refused.notify_all();
                }});
        if (!prefetcher)
            return {ConversionStatus::none, "not taken over"};
        auto converted = convert(prefetcher->address(), name, SegmentPrefetcher::transcoderEnvironment());
        if (failures != nullptr)
            *failures = prefetcher->failures();
        return converted;
    }

    static inline TemporaryDirectory* streams = nullptr;
    static inline bool made = true;
    TemporaryDirectory outputs;
    std::mutex mutex;
    std::map<std::string, int> hits;
    std::map<std::string, int> transcoderHits; // requests the transcoder made itself
    std::map<std::string, int> partsAsked; // ranges with a last byte: parts of segments
    std::map<std::string, std::uint64_t> bytesSent;
    std::vector<std::string> notes;
    std::atomic<int> atOnce = 0;
    int refusals = 0; // under the mutex
    bool holdCrowd = false; // the crowded server holds answers until its refusal is taken in
    std::condition_variable refused;
    std::atomic<int> proxied = 0;
    // Last: they stop, and their handlers end, before what those use goes.
    TestServer origin;
    TestServer trusted {TestServer::Kind::https};
    TestServer untrusted {TestServer::Kind::untrustedHttps};
    TestServer proxy;
    TunnelProxy tunnel;
    HostileServer raw {rawServer()};
    std::chrono::steady_clock::time_point pausedAt {}; // under the mutex
    static constexpr std::chrono::seconds pause {6};
    HostileServer hostile {[this](const HostileServer::Request& request, HostileServer::Connection& connection) {
        serveHostile(request, connection);
    }};
};

} // namespace lessons
