#include "TestStream.h"
#include "convert/BatchConversion.h"
#include "convert/CompletionRecord.h"
#include "support/FileDescriptor.h"
#include "support/IniFile.h"
#include "support/TaskPool.h"
#include "support/Waiter.h"
#include "web/HostileServer.h"
#include "web/TestServer.h"
#include "web/WebFetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

// The batch without a window: the core, a blocking waiter and an observer that writes terminal
// lines, as a headless front end has them. Real ffmpeg, HLS served on 127.0.0.1.
namespace {

using namespace mirevan;
using convert::ConversionStatus;

// One line per change of a lesson: "#1 00:00:04.00", "#1 45.6%", "#1 转码完成".
class TerminalObserver final : public convert::ConversionObserver
{
public:
    void onUpdate(size_t index, const convert::ConversionUpdate& update) override
    {
        std::lock_guard lock(mutex_);
        if (update.duration)
            lines_ << '#' << index + 1 << ' ' << *update.duration << '\n';
        if (update.progress)
            lines_ << '#' << index + 1 << ' ' << *update.progress << '\n';
        if (update.status)
            lines_ << '#' << index + 1 << ' ' << convert::statusText(*update.status) << '\n';
    }
    void onJobFinished(size_t index, const convert::JobOutcome& outcome) override
    {
        std::lock_guard lock(mutex_);
        lines_ << '#' << index + 1 << " ended " << convert::statusText(outcome.status) << '\n';
    }
    std::string lines()
    {
        std::lock_guard lock(mutex_);
        return lines_.str();
    }

private:
    std::mutex mutex_;
    std::ostringstream lines_;
};

class HeadlessBatchTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stream.make());
        // /ok/ serves the stream; /stop/ has the batch cancelled while the transcoder waits for
        // segment 1, as a user's Ctrl+C would; /stall/ never answers for segment 1; /holes/
        // lacks segment 2; /cut/ breaks off segment 1 half-way, every time; /control/ names
        // segment 1 with control characters in its playlist.
        server.server().Get(R"(/(ok|stop|stall|holes|cut|control)/(.+))",
            [this](const httplib::Request& request, httplib::Response& response) {
                const std::string kind = request.matches[1];
                const std::string name = request.matches[2];
                {
                    std::lock_guard lock(agentsMutex);
                    agents.insert(request.get_header_value("User-Agent"));
                }
                if (kind == "stop" && name == "seg001.ts") {
                    cancel.request_stop();
                    response.status = 404;
                    return;
                }
                if (kind == "stall" && name == "seg001.ts") {
                    for (int i = 0; i < 3000 && !finished; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return;
                }
                if (kind == "cut" && name == "seg001.ts") {
                    auto bytes = std::make_shared<std::string>(stream.file(name));
                    response.set_content_provider(
                        bytes->size(), "video/mp2t", [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                            const size_t half = bytes->size() / 2;
                            return offset < half && sink.write(bytes->data() + offset, std::min(length, half - offset));
                        });
                    return;
                }
                if (kind == "control" && name == "index.m3u8") {
                    std::string playlist = stream.file(name);
                    playlist.replace(playlist.find("seg001.ts"), 9,
                        "seg\x1b[2J\x07"
                        "001.ts");
                    response.set_content(playlist, TestStream::contentType(name));
                    return;
                }
                const std::string bytes = kind == "holes" && name == "seg002.ts" ? "" : stream.file(name);
                if (bytes.empty())
                    response.status = 404;
                else
                    response.set_content(bytes, TestStream::contentType(name));
            });
        // /lesson/<tag>/ serves the stream and counts the requests of each tag; /flaky/ answers
        // its playlist with 503 the first time.
        server.server().Get(
            R"(/lesson/([a-z]+)/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
                {
                    std::lock_guard lock(agentsMutex);
                    ++asked[request.matches[1]];
                }
                response.set_content(stream.file(request.matches[2]), TestStream::contentType(request.matches[2]));
            });
        // /mp3/ and /packed/ serve the lessons with MP3 audio, once they are made.
        server.server().Get(
            R"(/(mp3|packed)/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
                const TestStream& lesson = request.matches[1] == "mp3" ? mp3Stream : packedStream;
                response.set_content(lesson.file(request.matches[2]), TestStream::contentType(request.matches[2]));
            });
        server.server().Get(R"(/flaky/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string name = request.matches[1];
            if (name == "index.m3u8" && flakyPlaylists++ == 0) {
                response.status = 503;
                return;
            }
            response.set_content(stream.file(name), TestStream::contentType(name));
        });
        server.start();
    }
    void TearDown() override { finished = true; }

    // Converts the lessons (link, file name) into the output folder.
    std::vector<ConversionStatus> convert(const std::vector<std::pair<std::string, std::string>>& lessons,
        convert::BatchSettings settings = {}, const std::string& transcoder = "ffmpeg",
        convert::JobMode mode = convert::JobMode::resume)
    {
        std::vector<convert::ConversionJob> jobs;
        for (const auto& [link, name] : lessons)
            jobs.push_back({link, output.file(name), mode});
        return convertJobs(std::move(jobs), std::move(settings), transcoder);
    }
    std::vector<ConversionStatus> convertJobs(std::vector<convert::ConversionJob> jobs,
        convert::BatchSettings settings = {}, const std::string& transcoder = "ffmpeg")
    {
        support::TaskPool pool;
        support::BlockingWaiter waiter;
        result = convert::BatchConversion(transcoder, std::move(jobs), observer, settings)
                     .run(pool, waiter, cancel.get_token());
        std::vector<ConversionStatus> statuses;
        for (const convert::JobOutcome& outcome : result.outcomes)
            statuses.push_back(outcome.status);
        return statuses;
    }
    std::string url(const std::string& path) const { return server.url(path); }
    static size_t threadCount()
    {
        return static_cast<size_t>(std::distance(
            std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
    }
    // The names in the output folder, sorted, but for the record of completed lessons.
    std::vector<std::string> outputFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(output.path())) {
            if (entry.path().filename() != convert::completionRecordName)
                names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static bool isLesson(const std::string& file)
    {
        const double seconds = mediaDuration(file);
        return seconds > 3.9 && seconds < 4.2;
    }

    TestStream stream;
    TestStream mp3Stream; // made by the tests that use them
    TestStream packedStream;
    TemporaryDirectory output;
    TerminalObserver observer;
    convert::BatchResult result; // of the last convert()
    std::stop_source cancel;
    std::mutex agentsMutex;
    std::set<std::string> agents; // the User-Agents the server saw
    std::map<std::string, int> asked; // requests of each /lesson/ tag
    std::atomic<int> flakyPlaylists = 0;
    std::atomic<bool> finished = false;
    // Last: it stops, and its handlers end, before what they use goes.
    TestServer server;
};

TEST_F(HeadlessBatchTest, ConvertsTwoLessonsIntoMp4Files)
{
    const auto statuses = convert({{url("/ok/index.m3u8"), "lesson1.MP4"}, {url("/ok/index.m3u8"), "lesson2.MP4"}});
    EXPECT_EQ(statuses, (std::vector<ConversionStatus> {ConversionStatus::completed, ConversionStatus::completed}));
    const std::string lines = observer.lines();
    for (const char* line : {"#1 正在转码\n", "#1 00:00:04.00\n", "#1 100%\n", "#1 转码完成\n", "#1 ended 转码完成\n",
             "#2 00:00:04.00\n", "#2 ended 转码完成\n"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << " missing from:\n" << lines;
    // One lesson after the other.
    EXPECT_LT(lines.find("#1 ended"), lines.find("#2 "));
    EXPECT_EQ(outputFiles(), (std::vector<std::string> {"lesson1.MP4", "lesson2.MP4"}));
    for (const char* name : {"lesson1.MP4", "lesson2.MP4"})
        EXPECT_TRUE(isLesson(output.file(name))) << name;
}

TEST_F(HeadlessBatchTest, AFileThatIsNotALessonsOwnIsKeptAndTheLessonNumbered)
{
    // Files no conversion made at the lessons' names: the user's own, and a link that points out
    // of the folder.
    std::ofstream(output.file("done.MP4")) << "the user's";
    std::ofstream(output.file("kept.MP4")) << "the user's";
    TemporaryDirectory elsewhere;
    std::ofstream(elsewhere.file("target")) << "outside";
    std::filesystem::create_symlink(elsewhere.file("target"), output.file("linked.MP4"));

    const auto statuses = convert({{url("/ok/index.m3u8"), "done.MP4"}, {url("/ok/missing.m3u8"), "kept.MP4"},
        {url("/ok/index.m3u8"), "linked.MP4"}});
    EXPECT_EQ(statuses,
        (std::vector<ConversionStatus> {
            ConversionStatus::completed, ConversionStatus::invalidData, ConversionStatus::completed}));
    EXPECT_EQ(support::readWholeFile(output.file("done.MP4")), "the user's");
    EXPECT_EQ(support::readWholeFile(output.file("kept.MP4")), "the user's");
    EXPECT_TRUE(std::filesystem::is_symlink(output.file("linked.MP4")));
    EXPECT_EQ(support::readWholeFile(elsewhere.file("target")), "outside");
    EXPECT_TRUE(isLesson(output.file("done (2).MP4")));
    EXPECT_TRUE(isLesson(output.file("linked (2).MP4")));
    for (size_t i : {0, 2}) {
        EXPECT_EQ(result.outcomes[i].nameClash, convert::NameClash::notOurs) << i;
        EXPECT_TRUE(result.outcomes[i].outputPath.ends_with(" (2).MP4")) << i;
    }
    // No temporary file stays behind, and the lesson that failed left nothing.
    EXPECT_EQ(outputFiles(),
        (std::vector<std::string> {"done (2).MP4", "done.MP4", "kept.MP4", "linked (2).MP4", "linked.MP4"}));
    // The next run finds its lessons where it wrote them.
    EXPECT_EQ(convert({{url("/ok/index.m3u8"), "done.MP4"}, {url("/ok/index.m3u8"), "linked.MP4"}}),
        (std::vector<ConversionStatus> {ConversionStatus::alreadyComplete, ConversionStatus::alreadyComplete}));
}

TEST_F(HeadlessBatchTest, OnlyACompleteConversionReplacesACompleteFile)
{
    // Two lessons of a catalogue, whose server later loses a segment of one and breaks one off
    // of the other (through the prefetcher): the same lessons, by their ids.
    const auto jobs = [&](const std::string& a, const std::string& b, convert::JobMode mode) {
        return std::vector<convert::ConversionJob> {
            {url(a), output.file("a.MP4"), mode, "lesson-a"}, {url(b), output.file("b.MP4"), mode, "lesson-b"}};
    };
    convertJobs(jobs("/ok/index.m3u8", "/ok/index.m3u8", convert::JobMode::resume));
    ASSERT_EQ(result.count(ConversionStatus::completed), 2u);
    const auto a = support::readWholeFile(output.file("a.MP4"));
    const auto b = support::readWholeFile(output.file("b.MP4"));
    const auto inode = [&](const char* name) {
        struct stat info = {};
        return ::stat(output.file(name).c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const auto firstA = inode("a.MP4");

    // Converted again: the complete files stay, and the outcome says so.
    const auto statuses = convertJobs(jobs("/holes/index.m3u8", "/cut/index.m3u8", convert::JobMode::overwrite),
        {.parallelTransfers = 4, .retries = 0});
    EXPECT_EQ(statuses,
        (std::vector<ConversionStatus> {ConversionStatus::segmentsMissing, ConversionStatus::segmentsMissing}));
    for (const convert::JobOutcome& outcome : result.outcomes)
        EXPECT_EQ(outcome.cause, convert::BatchCause::completeFileKept);
    EXPECT_EQ(support::readWholeFile(output.file("a.MP4")), a);
    EXPECT_EQ(support::readWholeFile(output.file("b.MP4")), b);
    EXPECT_TRUE(convert::recordedComplete(output.file("a.MP4")));
    EXPECT_EQ(outputFiles(), (std::vector<std::string> {"a.MP4", "b.MP4"}));

    // A complete conversion does replace one; one with segments missing replaces an incomplete
    // one of its own.
    EXPECT_EQ(convertJobs({{url("/ok/index.m3u8"), output.file("a.MP4"), convert::JobMode::overwrite, "lesson-a"},
                              {url("/holes/index.m3u8"), output.file("c.MP4")}},
                  {.retries = 0}),
        (std::vector<ConversionStatus> {ConversionStatus::completed, ConversionStatus::segmentsMissing}));
    EXPECT_TRUE(convert::recordedComplete(output.file("a.MP4")));
    EXPECT_NE(inode("a.MP4"), firstA);
    EXPECT_EQ(convert({{url("/holes/index.m3u8"), "c.MP4"}}, {.retries = 0}),
        (std::vector<ConversionStatus> {ConversionStatus::segmentsMissing}));
    EXPECT_EQ(result.outcomes[0].nameClash, convert::NameClash::none);
    EXPECT_EQ(outputFiles(), (std::vector<std::string> {"a.MP4", "b.MP4", "c.MP4"}));
}

TEST_F(HeadlessBatchTest, TwoRowsOfOneBatchNeverWriteTheSameFile)
{
    const auto statuses = convert({{url("/ok/index.m3u8"), "第2课.MP4"}, {url("/ok/index.m3u8"), "第2课.MP4"}});
    EXPECT_EQ(statuses, (std::vector<ConversionStatus> {ConversionStatus::completed, ConversionStatus::completed}));
    EXPECT_EQ(outputFiles(), (std::vector<std::string> {"第2课 (2).MP4", "第2课.MP4"}));
    EXPECT_TRUE(isLesson(output.file("第2课.MP4")));
    EXPECT_TRUE(isLesson(output.file("第2课 (2).MP4")));
    EXPECT_EQ(result.outcomes[1].nameClash, convert::NameClash::anotherLesson);
}

TEST_F(HeadlessBatchTest, ALessonIsCompleteOnlyAsWholeAsItsPlaylistSays)
{
    // Through the prefetcher: a sound lesson with a discontinuity (its segments again, their
    // timestamps and counters starting over), for which the transcoder reports a corrupt packet;
    // a segment cut at its origin, whose answer says the length it has, which the transcoder
    // reports likewise; a playlist that gives its segments three times their length.
    const std::string full = stream.file("index.m3u8");
    const std::string segments = full.substr(full.find("#EXTINF"), full.find("#EXT-X-ENDLIST") - full.find("#EXTINF"));
    TestServer cdn;
    cdn.server().Get(R"(/(\w+)/(.+))", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string kind = request.matches[1];
        const std::string name = request.matches[2];
        std::string bytes = stream.file(name);
        if (name == "index.m3u8" && kind == "discontinuity")
            bytes = full.substr(0, full.find("#EXT-X-ENDLIST")) + "#EXT-X-DISCONTINUITY\n" + segments
                + "#EXT-X-ENDLIST\n";
        if (name == "index.m3u8" && kind == "longer") {
            for (size_t at = 0; (at = bytes.find("#EXTINF:", at)) != std::string::npos; at += 8)
                bytes.replace(at + 8, bytes.find(',', at) - at - 8, "3.000000");
        }
        if (name == "seg001.ts" && kind == "cut")
            bytes.resize(bytes.size() / 2);
        response.set_content(bytes, TestStream::contentType(name));
    });
    cdn.start();
    const std::vector<std::pair<std::string, std::string>> lessons {{cdn.url("/discontinuity/index.m3u8"), "a.MP4"},
        {cdn.url("/cut/index.m3u8"), "b.MP4"}, {cdn.url("/longer/index.m3u8"), "c.MP4"}};
    EXPECT_EQ(convert(lessons, {.parallelTransfers = 4, .retries = 0}),
        (std::vector<ConversionStatus> {
            ConversionStatus::completed, ConversionStatus::segmentsMissing, ConversionStatus::segmentsMissing}));
    EXPECT_EQ(result.outcomes[1].cause, convert::BatchCause::inputCorrupt);
    EXPECT_EQ(result.outcomes[2].cause, convert::BatchCause::outputShort);
    EXPECT_EQ(result.outcomes[2].reason.front(), "the output lasts 4.0 s of the lesson's 12.0 s");
    // Put in place as the lessons' own, incomplete; a later run converts them again.
    EXPECT_TRUE(convert::recordedComplete(output.file("a.MP4")));
    EXPECT_FALSE(convert::recordedComplete(output.file("b.MP4")));
    EXPECT_EQ(convert(lessons, {.parallelTransfers = 4, .retries = 0}),
        (std::vector<ConversionStatus> {
            ConversionStatus::alreadyComplete, ConversionStatus::segmentsMissing, ConversionStatus::segmentsMissing}));
    EXPECT_EQ(outputFiles(), (std::vector<std::string> {"a.MP4", "b.MP4", "c.MP4"}));
}

TEST_F(HeadlessBatchTest, AServersWordsAreNoFullDisk)
{
    // A playlist and a segment answered "404 No space left on device": lessons that fail as
    // their server's 404s say, and the batch goes on to the next.
    HostileServer words([&](const HostileServer::Request& request, HostileServer::Connection& connection) {
        const std::string path = request.path();
        const std::string name = path.substr(path.rfind('/') + 1);
        if (path == "/playlist/index.m3u8" || name == "seg002.ts") {
            connection.send("HTTP/1.1 404 No space left on device\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::string bytes = stream.file(name);
        connection.send(HostileServer::head(200, TestStream::contentType(name), bytes.size()) + bytes);
    });
    for (const size_t transfers : {1, 4}) {
        SCOPED_TRACE(transfers);
        const auto statuses
            = convert({{words.url("/playlist/index.m3u8"), "a.MP4"}, {words.url("/segment/index.m3u8"), "b.MP4"},
                          {url("/ok/index.m3u8"), "c.MP4"}},
                {.parallelTransfers = transfers, .retries = 0}, "ffmpeg", convert::JobMode::overwrite);
        EXPECT_EQ(statuses,
            (std::vector<ConversionStatus> {
                ConversionStatus::invalidData, ConversionStatus::segmentsMissing, ConversionStatus::completed}));
        EXPECT_FALSE(result.diskFull);
        for (const convert::JobOutcome& outcome : result.outcomes)
            EXPECT_NE(outcome.cause, convert::BatchCause::diskFull);
    }
}

TEST_F(HeadlessBatchTest, ALessonIsNeverTakenForAnother)
{
    // Two lists with the same names and other lessons, into one folder; the first exported again
    // with fresh tokens.
    const auto list = [&](const std::string& first, const std::string& second, const std::string& token) {
        return std::vector<std::pair<std::string, std::string>> {
            {url("/lesson/" + first + "/index.m3u8?token=" + token), "第1课.MP4"},
            {url("/lesson/" + second + "/index.m3u8?token=" + token), "第2课.MP4"}};
    };
    const std::vector<ConversionStatus> completed(2, ConversionStatus::completed);
    const std::vector<ConversionStatus> skipped(2, ConversionStatus::alreadyComplete);
    ASSERT_EQ(convert(list("a", "b", "1")), completed);
    const auto first = support::readWholeFile(output.file("第1课.MP4"));
    EXPECT_EQ(convert(list("c", "d", "1")), completed);
    EXPECT_EQ(outputFiles(), (std::vector<std::string> {"第1课 (2).MP4", "第1课.MP4", "第2课 (2).MP4", "第2课.MP4"}));
    for (const convert::JobOutcome& outcome : result.outcomes) {
        EXPECT_EQ(outcome.nameClash, convert::NameClash::anotherLesson);
        EXPECT_TRUE(outcome.outputPath.ends_with(" (2).MP4")) << outcome.outputPath;
    }
    EXPECT_EQ(support::readWholeFile(output.file("第1课.MP4")), first);

    // Each list again, the first with fresh tokens: every lesson found complete where it is,
    // nothing fetched.
    asked.clear();
    EXPECT_EQ(convert(list("a", "b", "2")), skipped);
    EXPECT_EQ(result.outcomes[0].outputPath, output.file("第1课.MP4"));
    EXPECT_EQ(convert(list("c", "d", "2")), skipped);
    EXPECT_EQ(result.outcomes[0].outputPath, output.file("第1课 (2).MP4"));
    EXPECT_TRUE(asked.empty());

    // An entry an earlier version wrote (its name and file alone) is the lesson's that claims it
    // first, which then owns it.
    const std::string recordFile = output.file(std::string(convert::completionRecordName));
    std::string text = support::readWholeFile(recordFile).value();
    const std::string link = "\"link\":\"" + url("/lesson/a/index.m3u8") + "\"";
    ASSERT_NE(text.find(link), std::string::npos) << text;
    text.erase(text.find(link) - 1, link.size() + 1); // with its comma
    std::ofstream(recordFile, std::ios::trunc) << text;
    EXPECT_EQ(convert(list("a", "b", "3")), skipped);
    EXPECT_NE(support::readWholeFile(recordFile).value().find(link), std::string::npos);
    EXPECT_EQ(convert(list("e", "f", "1")), completed);
    EXPECT_EQ(result.outcomes[0].outputPath, output.file("第1课 (3).MP4"));
}

TEST_F(HeadlessBatchTest, AStalledServerEndsItsLessonAndTheBatchGoesOn)
{
    const auto statuses = convert({{url("/stall/index.m3u8"), "a.MP4"}, {url("/ok/index.m3u8"), "b.MP4"}},
        {.silenceLimit = std::chrono::seconds(1)});
    EXPECT_EQ(statuses, (std::vector<ConversionStatus> {ConversionStatus::failed, ConversionStatus::completed}));
    EXPECT_EQ(outputFiles(), std::vector<std::string> {"b.MP4"});
    // Silence may pass: the lesson was tried once more, after the other.
    EXPECT_EQ(result.outcomes[0].cause, convert::BatchCause::transcoderSilent);
    EXPECT_EQ(result.outcomes[0].attempts, 2);
    EXPECT_LT(observer.lines().find("#2 ended"), observer.lines().rfind("#1 ended"));
}

TEST_F(HeadlessBatchTest, AFailureAlwaysHasAReasonThatNamesTheServer)
{
    // A server that speaks HTTP/2 alone: it answers every request with its SETTINGS and a GOAWAY.
    // The transcoder says only "End of file", in no line it gives as a reason.
    HostileServer http2([&](const HostileServer::Request&, HostileServer::Connection& connection) {
        connection.send(
            std::string("\0\0\0\x04\0\0\0\0\0", 9) + std::string("\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\x01", 17));
    });
    const std::string server = http2.url("/");
    // Its playlist, and a sound playlist whose segments are on it.
    std::string onHttp2 = stream.file("index.m3u8");
    for (size_t at = onHttp2.find("seg"); at != std::string::npos; at = onHttp2.find("seg", at + server.size() + 3))
        onHttp2.insert(at, server);
    HostileServer playlists([&](const HostileServer::Request&, HostileServer::Connection& connection) {
        connection.send(HostileServer::head(200, "application/vnd.apple.mpegurl", onHttp2.size()) + onHttp2);
    });
    for (const std::string& link : {http2.url("/index.m3u8"), playlists.url("/index.m3u8")}) {
        for (const size_t transfers : {1u, 8u}) {
            SCOPED_TRACE(link + ", " + std::to_string(transfers) + " transfers");
            convert({{link, "h2.MP4"}}, {.parallelTransfers = transfers, .retries = 0});
            const convert::JobOutcome& outcome = result.outcomes[0];
            EXPECT_FALSE(outcome.complete());
            std::string reasons;
            for (const std::string& line : outcome.reason)
                reasons += line + "\n";
            EXPECT_NE(reasons.find(server), std::string::npos) << reasons;
        }
    }
}

TEST_F(HeadlessBatchTest, CancellingEndsTheRunningLessonAndStartsNoOther)
{
    // With and without the prefetcher: through it, the stop may come while the playlist is still
    // being fetched, before the transcoder runs.
    for (const size_t parallel : {1, 4}) {
        SCOPED_TRACE(parallel);
        cancel = std::stop_source();
        std::ofstream(output.file("a.MP4")) << "earlier";
        // The server's own threads are all there once it has answered a request.
        web::WebFetchRequest warmUp;
        warmUp.url = url("/ok/index.m3u8");
        web::webFetch(warmUp);
        const size_t threadsBefore = threadCount();
        const auto statuses = convert(
            {{url("/stop/index.m3u8"), "a.MP4"}, {url("/ok/index.m3u8"), "b.MP4"}}, {.parallelTransfers = parallel});
        EXPECT_EQ(statuses, (std::vector<ConversionStatus> {ConversionStatus::stopped, ConversionStatus::none}));
        EXPECT_EQ(result.outcomes[0].cause, convert::BatchCause::stopped);
        EXPECT_TRUE(result.stopped);
        EXPECT_EQ(observer.lines().find("#2"), std::string::npos) << observer.lines();
        // The lesson converted earlier is still whole, nothing else is there, and no transfer
        // or thread of the batch is left.
        EXPECT_EQ(support::readWholeFile(output.file("a.MP4")), "earlier");
        EXPECT_EQ(outputFiles(), std::vector<std::string> {"a.MP4"});
        EXPECT_EQ(threadCount(), threadsBefore);
    }

    // A batch asked to stop before it starts converts nothing.
    EXPECT_EQ(convert({{url("/ok/index.m3u8"), "c.MP4"}}), std::vector<ConversionStatus> {ConversionStatus::none});
}

TEST_F(HeadlessBatchTest, ThePrefetcherChangesNoOutcome)
{
    const std::vector<std::pair<std::string, std::string>> lessons {{url("/ok/index.m3u8"), "ok.MP4"},
        {url("/ok/missing.m3u8"), "missing.MP4"}, {"/nonexistent/lesson.m3u8", "local.MP4"},
        {url("/holes/index.m3u8"), "holes.MP4"}};
    const auto direct = convert(lessons);
    const std::set<std::string> transcoderAgents = agents;
    const auto prefetched = convert(lessons, {.parallelTransfers = 4}, "ffmpeg", convert::JobMode::overwrite);
    EXPECT_EQ(prefetched, direct);
    // The prefetcher introduces itself as the transcoder does.
    EXPECT_EQ(agents, transcoderAgents);
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_TRUE(agents.begin()->starts_with("Lavf/")) << *agents.begin();
    EXPECT_EQ(prefetched,
        (std::vector<ConversionStatus> {ConversionStatus::completed, ConversionStatus::invalidData,
            ConversionStatus::badAddress, ConversionStatus::segmentsMissing}));
    // The reason names the server's segment, not the prefetcher's address for it.
    std::string reason;
    for (const std::string& line : result.outcomes[3].reason)
        reason += line + "\n";
    EXPECT_NE(reason.find("'" + url("/holes/seg002.ts") + "'"), std::string::npos) << reason;
}

TEST_F(HeadlessBatchTest, ThroughThePrefetcherTheFilesAreThoseOfTheTranscoderAlone)
{
    // Three lessons one after the other, each fetched while the one before is converted: byte for
    // byte what the transcoder makes from the links itself.
    const std::vector<std::string> names {"1.MP4", "2.MP4", "3.MP4"};
    std::vector<std::pair<std::string, std::string>> lessons;
    for (const std::string& name : names)
        lessons.emplace_back(url("/ok/index.m3u8"), name);
    convert(lessons);
    std::vector<std::string> direct;
    for (const std::string& name : names)
        direct.push_back(support::readWholeFile(output.file(name)).value_or(""));
    const auto statuses = convert(lessons, {.parallelTransfers = 8}, "ffmpeg", convert::JobMode::overwrite);
    EXPECT_EQ(statuses, std::vector<ConversionStatus>(3, ConversionStatus::completed));
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_FALSE(direct[i].empty());
        EXPECT_TRUE(support::readWholeFile(output.file(names[i])) == direct[i]) << names[i];
    }
}

// The packets of a media file, one line each ("-f framemd5"); empty when there is no file.
std::string packetsOf(const std::string& file, const TemporaryDirectory& scratch)
{
    const std::string packets = scratch.file("packets.framemd5");
    std::filesystem::remove(packets);
    convert::runCaptured({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file, "-map", "0", "-c", "copy", "-f",
                             "framemd5", "-y", packets},
        [](std::string_view) {});
    return support::readWholeFile(packets).value_or("");
}

TEST_F(HeadlessBatchTest, AudioTheAacFilterRefusesIsCopiedAsItIs)
{
    // The transcoder's command with the AAC filter fails on MP3 audio; the lesson converts again
    // without it, into every container that holds MP3, packet for packet what the transcoder makes
    // without the filter. An AAC lesson keeps the command as it is.
    ASSERT_TRUE(mp3Stream.make(false, TestStream::Audio::mp3));
    ASSERT_TRUE(packedStream.make(false, TestStream::Audio::packedMp3));
    const TemporaryDirectory scratch;
    const TemporaryDirectory logs;
    for (const auto& [kind, lesson] : {std::pair {"mp3", &mp3Stream}, std::pair {"packed", &packedStream}}) {
        for (const char* format : {"MP4", "MKV", "FLV", "TS"}) {
            SCOPED_TRACE(std::string(kind) + " into " + format);
            const std::string name = std::string(kind) + "." + format;
            const std::string alone = scratch.file(name);
            ASSERT_EQ(convert::runCaptured({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                                               lesson->directory() + "/index.m3u8", "-c", "copy", "-y", alone},
                          [](std::string_view) {}),
                0);
            for (const size_t transfers : {1u, 8u}) {
                const auto statuses = convert({{url("/" + std::string(kind) + "/index.m3u8"), name}},
                    {.parallelTransfers = transfers, .logDirectory = logs.path()}, "ffmpeg",
                    convert::JobMode::overwrite);
                EXPECT_EQ(statuses, std::vector {ConversionStatus::completed}) << transfers << " transfers";
                const std::string log = support::readWholeFile(result.logPath).value_or("");
                EXPECT_NE(log.find("the audio is not AAC: converted again without the AAC filter"), std::string::npos);
                EXPECT_TRUE(packetsOf(output.file(name), scratch) == packetsOf(alone, scratch))
                    << transfers << " transfers";
            }
        }
    }
    EXPECT_EQ(convert({{url("/ok/index.m3u8"), "aac.MP4"}}, {.logDirectory = logs.path()}),
        std::vector {ConversionStatus::completed});
    const std::string log = support::readWholeFile(result.logPath).value_or("");
    EXPECT_NE(log.find("-bsf:a aac_adtstoasc"), std::string::npos) << log;
    EXPECT_EQ(log.find("the audio is not AAC"), std::string::npos) << log;
}

TEST_F(HeadlessBatchTest, TheNextLessonIsFetchedEarlyAndAStopEndsItsTransfers)
{
    // The first lesson's last segment and every segment of the second trickle in for ever: the
    // second's playlist and segments are asked for while the first is still being converted, and
    // the stop that ends the first ends them too.
    std::atomic<int> endedByPeer = 0;
    HostileServer server([&](const HostileServer::Request& request, HostileServer::Connection& connection) {
        const std::string path = request.path();
        const std::string name = path.substr(path.rfind('/') + 1);
        const bool next = path.starts_with("/next/");
        if (path == "/first/seg003.ts" || (next && name.ends_with(".ts"))) {
            if (connection.send(HostileServer::head(200, "video/mp2t")))
                connection.drip(std::string(1 << 20, '\0'), 188, std::chrono::milliseconds(100));
            // Only the peer's end stops the drip before the server goes.
            ++endedByPeer;
            return;
        }
        const std::string bytes = stream.file(name);
        connection.send(HostileServer::head(200, TestStream::contentType(name), bytes.size()) + bytes);
    });
    web::WebFetchRequest warmUp;
    warmUp.url = url("/ok/index.m3u8");
    web::webFetch(warmUp);
    const size_t threadsBefore = threadCount();

    std::thread batch([&] {
        convert({{server.url("/first/index.m3u8"), "first.MP4"}, {server.url("/next/index.m3u8"), "next.MP4"}},
            {.parallelTransfers = 8});
    });
    for (int segment = 0; segment < 4; ++segment)
        EXPECT_TRUE(server.waitForRequests("/next/seg00" + std::to_string(segment) + ".ts"));
    EXPECT_EQ(observer.lines().find("#1 ended"), std::string::npos) << observer.lines();
    cancel.request_stop();
    batch.join();

    EXPECT_EQ(result.outcomes[0].status, ConversionStatus::stopped);
    EXPECT_EQ(result.outcomes[1].status, ConversionStatus::none);
    EXPECT_EQ(observer.lines().find("#2"), std::string::npos) << observer.lines();
    EXPECT_TRUE(outputFiles().empty());
    // Every transfer still under way, the second lesson's four included, was ended by this side;
    // then no thread of the batch or the server is left.
    while (endedByPeer < 5)
        std::this_thread::yield();
    // The server's connection threads end just after.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(server.requests("/next/index.m3u8"), 1);
}

TEST_F(HeadlessBatchTest, ALessonWithASegmentCutShortIsNotComplete)
{
    // The transcoder gets half of segment 1 and carries on without a word; the prefetcher knows.
    const auto statuses = convert({{url("/cut/index.m3u8"), "cut.MP4"}}, {.parallelTransfers = 4});
    EXPECT_EQ(statuses, std::vector<ConversionStatus> {ConversionStatus::segmentsMissing});
    EXPECT_NE(observer.lines().find("#1 ended 片段缺失"), std::string::npos) << observer.lines();
    EXPECT_EQ(outputFiles(), std::vector<std::string> {"cut.MP4"});
}

TEST_F(HeadlessBatchTest, ASegmentNamedWithControlCharactersIsNeverLeftOutUnsaid)
{
    // Whether or not anything fetches it, the lesson is not complete without it, and not recorded.
    for (const size_t transfers : {1, 4}) {
        SCOPED_TRACE(transfers);
        const auto statuses = convert({{url("/control/index.m3u8"), "control.MP4"}},
            {.parallelTransfers = transfers, .retries = 0}, "ffmpeg", convert::JobMode::overwrite);
        EXPECT_EQ(statuses, std::vector<ConversionStatus> {ConversionStatus::segmentsMissing});
        EXPECT_FALSE(convert::recordedComplete(output.file("control.MP4")));
    }
}

TEST_F(HeadlessBatchTest, OnlyTheTemporaryFilesThatAKilledRunLeftGo)
{
    // Left by a killed run: the transcoder's output and a copy of the record killed before its
    // rename. Kept: one held by a batch that is still at work, one made after this run began, a
    // link, and the user's files that only look alike, one of them named as a lesson was.
    const auto make = [&](const std::string& name, std::filesystem::file_time_type time) {
        std::ofstream(output.file(name)) << "part";
        std::filesystem::last_write_time(output.file(name), time);
    };
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    make(".mirevan-partial-a1B2c3.MP4", past);
    make(".mirevan-completed.tmp-Xy12zW", past);
    make(".mirevan-partial-HELD00.MKV", past);
    make(".mirevan-partial-future.MP4", std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    make(".mirevan-partial-a1B2c3.txt", past);
    make(".mirevan-backup.MP4", past);
    make(".mirevan-abc123.MP4", past);
    make("target", past);
    std::filesystem::create_symlink(output.file("target"), output.file(".mirevan-partial-link00.MP4"));
    const support::FileDescriptor held(
        ::open(output.file(".mirevan-partial-HELD00.MKV").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    // A lesson titled like a temporary file gets a name of its own kind; a second batch with
    // another list sweeps the folder again and keeps it.
    const std::string titled
        = std::filesystem::path(convert::outputPath(output.path(), ".mirevan-abc123", 1, convert::OutputFormat::mp4))
              .filename();
    EXPECT_EQ(titled, "-mirevan-abc123.MP4");
    EXPECT_EQ(convert({{url("/ok/index.m3u8"), titled}}), std::vector<ConversionStatus> {ConversionStatus::completed});
    EXPECT_EQ(
        convert({{url("/ok/index.m3u8"), "lesson.MP4"}}), std::vector<ConversionStatus> {ConversionStatus::completed});
    EXPECT_EQ(outputFiles(),
        (std::vector<std::string> {"-mirevan-abc123.MP4", ".mirevan-abc123.MP4", ".mirevan-backup.MP4",
            ".mirevan-partial-HELD00.MKV", ".mirevan-partial-a1B2c3.txt", ".mirevan-partial-future.MP4",
            ".mirevan-partial-link00.MP4", "lesson.MP4", "target"}));
    EXPECT_EQ(
        convert({{url("/ok/index.m3u8"), titled}}), std::vector<ConversionStatus> {ConversionStatus::alreadyComplete});
}

TEST_F(HeadlessBatchTest, NamesTooLongForTheFileSystemAreCutToFit)
{
    // 86 characters of three bytes: 258 bytes, beyond the 255 of a name.
    std::string name;
    for (int i = 0; i < 86; ++i)
        name += "课";
    const auto statuses = convert({{url("/ok/index.m3u8"), name + ".MP4"}, {url("/ok/index.m3u8"), name + ".MP4"}});
    EXPECT_EQ(statuses, (std::vector<ConversionStatus> {ConversionStatus::completed, ConversionStatus::completed}));
    // Cut on a character, with room for the number of a second lesson of that name.
    const std::string cut = name.substr(0, 255 - 4 - 4 - (255 - 4 - 4) % 3);
    EXPECT_EQ(outputFiles(), (std::vector<std::string> {cut + " (2).MP4", cut + ".MP4"}));
}

TEST_F(HeadlessBatchTest, ATranscoderThatFillsTheDiskEndsTheBatch)
{
    // ffmpeg with the output folder on a file system of 16 KiB, in a mount namespace of its own.
    if (convert::runCaptured({"unshare", "-Urm", "true"}, [](std::string_view) {}) != 0)
        GTEST_SKIP() << "no mount namespace for a small file system here";
    TemporaryDirectory tools;
    const std::string transcoder = tools.file("full-disk-ffmpeg");
    std::ofstream(transcoder)
        << "#!/bin/sh\n"
           "exec unshare -Urm sh -c 'mount -t tmpfs -o size=16k tmpfs \"$0\" && exec ffmpeg \"$@\"' '"
        << output.path() << "' \"$@\"\n";
    std::filesystem::permissions(transcoder, std::filesystem::perms::owner_all);
    std::ofstream(output.file("a.MP4")) << "earlier";

    // The lesson at work fails, none follows and none is tried again.
    const auto statuses = convert(
        {{url("/ok/index.m3u8"), "a.MP4"}, {url("/ok/index.m3u8"), "b.MP4"}, {url("/ok/index.m3u8"), "c.MP4"}},
        {.retries = 3}, transcoder);
    EXPECT_EQ(statuses,
        (std::vector<ConversionStatus> {ConversionStatus::failed, ConversionStatus::none, ConversionStatus::none}));
    EXPECT_EQ(result.outcomes[0].cause, convert::BatchCause::diskFull);
    EXPECT_EQ(result.outcomes[0].attempts, 1);
    ASSERT_TRUE(result.diskFull);
    EXPECT_EQ(result.diskFull->directory, output.path() + "/");
    EXPECT_EQ(observer.lines().find("转码完成"), std::string::npos) << observer.lines();
    EXPECT_EQ(support::readWholeFile(output.file("a.MP4")), "earlier");
    EXPECT_EQ(outputFiles(), std::vector<std::string> {"a.MP4"});
}

TEST_F(HeadlessBatchTest, NoLessonStartsWithoutRoomForIt)
{
    if (convert::runCaptured({"unshare", "-Urm", "true"}, [](std::string_view) {}) != 0)
        GTEST_SKIP() << "no mount namespace for a small file system here";
    // The size of a lesson, converted elsewhere.
    convert({{url("/ok/index.m3u8"), "sized.MP4"}});
    const std::uintmax_t lesson = std::filesystem::file_size(output.file("sized.MP4"));
    std::filesystem::remove(output.file("sized.MP4"));

    // The batch in a child of its own, its output folder on a small file system of its mount
    // namespace: room for a lesson and the least the batch keeps, and a file of the user's that
    // takes all but that; once it goes, room for the rest.
    const pid_t child = ::fork();
    if (child == 0) {
        const auto write = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
        const std::string uid = std::to_string(::getuid());
        const std::string gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            ::_exit(2);
        write("/proc/self/setgroups", "deny");
        write("/proc/self/uid_map", "0 " + uid + " 1");
        write("/proc/self/gid_map", "0 " + gid + " 1");
        const std::string size = "size=" + std::to_string((convert::DiskRoom::leastRoom + 4 * lesson) / 1024) + "k";
        if (::mount("tmpfs", output.path().c_str(), "tmpfs", 0, size.c_str()) != 0)
            ::_exit(3);
        // Written, not sparse: a hole takes no room.
        std::ofstream(output.file("user's.bin")) << std::string(3 * lesson + lesson / 2, 'x');
        const std::vector<std::pair<std::string, std::string>> lessons {
            {url("/ok/index.m3u8"), "a.MP4"}, {url("/ok/index.m3u8"), "b.MP4"}, {url("/ok/index.m3u8"), "c.MP4"}};
        EXPECT_EQ(convert(lessons),
            (std::vector<ConversionStatus> {
                ConversionStatus::completed, ConversionStatus::none, ConversionStatus::none}));
        EXPECT_TRUE(result.diskFull);
        EXPECT_EQ(outputFiles(), (std::vector<std::string> {"a.MP4", "user's.bin"}));
        std::filesystem::remove(output.file("user's.bin"));
        EXPECT_EQ(convert(lessons),
            (std::vector<ConversionStatus> {
                ConversionStatus::alreadyComplete, ConversionStatus::completed, ConversionStatus::completed}));
        EXPECT_FALSE(result.diskFull);
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's run ended with " << status;
}

TEST_F(HeadlessBatchTest, TheTranscoderIsAskedItsNameOnceUntilItChanges)
{
    // A transcoder that counts how often it is asked for its version.
    TemporaryDirectory tools;
    const std::string transcoder = tools.file("M3U8");
    const std::string asked = tools.file("asked");
    const auto write = [&](const std::string& comment) {
        std::ofstream(transcoder) << "#!/bin/sh\n# " << comment << "\n[ \"$1\" = -version ] && echo >>'" << asked
                                  << "'\nexec ffmpeg \"$@\"\n";
        std::filesystem::permissions(transcoder, std::filesystem::perms::owner_all);
    };
    const auto askedCount = [&] {
        const std::string text = support::readWholeFile(asked).value_or("");
        return std::ranges::count(text, '\n');
    };
    write("first");
    convert({{url("/ok/index.m3u8"), "a.MP4"}, {url("/ok/index.m3u8"), "b.MP4"}}, {.parallelTransfers = 4}, transcoder);
    EXPECT_EQ(askedCount(), 1);
    convert({{url("/ok/index.m3u8"), "c.MP4"}}, {.parallelTransfers = 4}, transcoder);
    EXPECT_EQ(askedCount(), 1) << "a later batch takes the remembered name";
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_TRUE(agents.begin()->starts_with("Lavf/")) << *agents.begin();
    EXPECT_EQ(result.count(ConversionStatus::completed), 1u);

    write("another transcoder of another size");
    convert({{url("/ok/index.m3u8"), "d.MP4"}}, {.parallelTransfers = 4}, transcoder);
    EXPECT_EQ(askedCount(), 2);
    EXPECT_EQ(agents.size(), 1u);
}

TEST_F(HeadlessBatchTest, ASecondBatchConvertsOnlyWhatIsNotComplete)
{
    const std::vector<std::pair<std::string, std::string>> lessons {{url("/lesson/ok/index.m3u8"), "ok.MP4"},
        {url("/lesson/deleted/index.m3u8"), "deleted.MP4"}, {url("/lesson/changed/index.m3u8"), "changed.MP4"},
        {url("/holes/index.m3u8"), "holes.MP4"}, {url("/lesson/mine/index.m3u8"), "mine.MP4"}};
    convert(lessons, {.retries = 0});
    ASSERT_EQ(result.count(ConversionStatus::completed), 4u);
    std::filesystem::remove(output.file("deleted.MP4"));
    // The same size, another time: not the file the record vouches for.
    std::filesystem::last_write_time(output.file("changed.MP4"),
        std::filesystem::last_write_time(output.file("changed.MP4")) - std::chrono::hours(1));
    // The user's own file at a lesson's name.
    std::ofstream(output.file("mine.MP4"), std::ios::trunc) << "the user's own file";

    asked.clear();
    const auto statuses = convert(lessons, {.retries = 0});
    EXPECT_EQ(statuses,
        (std::vector<ConversionStatus> {ConversionStatus::alreadyComplete, ConversionStatus::completed,
            ConversionStatus::completed, ConversionStatus::segmentsMissing, ConversionStatus::completed}));
    EXPECT_NE(observer.lines().find("#1 已完成"), std::string::npos) << observer.lines();
    // No request for the complete lesson.
    EXPECT_FALSE(asked.contains("ok"));
    EXPECT_TRUE(asked.contains("deleted") && asked.contains("changed") && asked.contains("mine"));
    // A file the record no longer vouches for is not the lesson's own: it stays, and the lesson
    // goes to a numbered name.
    for (const char* name : {"deleted.MP4", "changed (2).MP4", "mine (2).MP4"})
        EXPECT_TRUE(isLesson(output.file(name))) << name;
    EXPECT_EQ(support::readWholeFile(output.file("mine.MP4")), "the user's own file");
    EXPECT_EQ(result.outcomes[4].nameClash, convert::NameClash::notOurs);

    // Once more: all complete but the one with holes. Overwriting converts a complete one again.
    asked.clear();
    convert(lessons, {.retries = 0});
    EXPECT_EQ(result.count(ConversionStatus::alreadyComplete), 4u);
    EXPECT_TRUE(asked.empty());
    convert({lessons[0]}, {}, "ffmpeg", convert::JobMode::overwrite);
    EXPECT_EQ(result.outcomes[0].status, ConversionStatus::completed);
    EXPECT_EQ(asked["ok"], 5); // the playlist and its four segments
}

TEST_F(HeadlessBatchTest, FailuresThatMayPassAreTriedAgainAndSaidWhy)
{
    const std::string refused = "http://127.0.0.1:1/index.m3u8"; // a port nobody listens on
    TemporaryDirectory logs;
    const auto statuses = convert({{url("/flaky/index.m3u8"), "flaky.MP4"}, {url("/ok/missing.m3u8"), "missing.MP4"},
                                      {refused, "refused.MP4"}, {url("/holes/index.m3u8"), "holes.MP4"}},
        {.logDirectory = logs.path()});
    EXPECT_EQ(statuses,
        (std::vector<ConversionStatus> {ConversionStatus::completed, ConversionStatus::invalidData,
            ConversionStatus::failed, ConversionStatus::segmentsMissing}));
    const auto attempts = [&](size_t i) { return result.outcomes[i].attempts; };
    EXPECT_EQ(attempts(0), 2);
    EXPECT_EQ(attempts(1), 1); // a 404 will not pass
    EXPECT_EQ(attempts(2), 2);
    EXPECT_EQ(attempts(3), 1); // nor a 404 for a segment
    // The retries come after every other lesson.
    const std::string lines = observer.lines();
    EXPECT_LT(lines.find("#4 ended"), lines.find("#1 ended 转码完成")) << lines;

    // Why, in the transcoder's words.
    const auto reason = [&](size_t i) {
        std::string text;
        for (const std::string& line : result.outcomes[i].reason)
            text += line + "\n";
        return text;
    };
    EXPECT_EQ(reason(0), "");
    EXPECT_NE(reason(1).find("404 Not Found"), std::string::npos) << reason(1);
    EXPECT_NE(reason(2).find("Connection refused"), std::string::npos) << reason(2);
    EXPECT_NE(reason(3).find("Failed to open segment 2"), std::string::npos) << reason(3);
    EXPECT_EQ(reason(3).find(" @ 0x"), std::string::npos) << reason(3);

    // The log tells it all.
    const std::string log = support::readWholeFile(result.logPath).value_or("");
    for (const std::string& text :
        {url("/ok/missing.m3u8"), output.file("missing.MP4"), std::string("ffmpeg -threads 0 -i "),
            std::string("status: 数据无效 (attempt 1)"), std::string("status: 转码完成 (attempt 2)"),
            std::string("Connection refused"), std::string("1 converted, 0 already complete, 3 not completed")})
        EXPECT_NE(log.find(text), std::string::npos) << text << " missing from:\n" << log;
    EXPECT_EQ(std::filesystem::status(result.logPath).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // With retries off, nothing is tried twice.
    flakyPlaylists = 0;
    convert({{url("/flaky/index.m3u8"), "flaky.MP4"}}, {.retries = 0}, "ffmpeg", convert::JobMode::overwrite);
    EXPECT_EQ(result.outcomes[0].attempts, 1);
    EXPECT_EQ(result.outcomes[0].status, ConversionStatus::failed);
}

} // namespace

TEST(BatchSettings, TransfersAndBudgetComeFromConfigIni)
{
    TemporaryDirectory run;
    // No config.ini: as many transfers as pay.
    EXPECT_EQ(convert::configuredParallelTransfers(run.path()), std::nullopt);
    EXPECT_TRUE(convert::configuredBatchSettings(support::portablePlaces(run.path())).adaptiveTransfers);
    EXPECT_EQ(convert::configuredPrefetchBudget(run.path()), 64u << 20);
    EXPECT_EQ(convert::configuredRetries(run.path()), 1);
    for (const auto& [value, parallel, mebibytes, retries] :
        std::vector<std::tuple<std::string, std::optional<size_t>, std::uint64_t, int>> {{"16", 16, 16, 5},
            {"1", 1, 1, 1}, {"自动", std::nullopt, 64, 1}, {"0", std::nullopt, 64, 0}, {"-3", std::nullopt, 64, 1},
            {"abc", std::nullopt, 64, 1}, {"4x", std::nullopt, 64, 1}, {"", std::nullopt, 64, 1}, {"100", 32, 100, 5},
            {"99999", 32, 4096, 5}}) {
        SCOPED_TRACE(value);
        const std::string ini = support::configIniPath(run.path());
        ASSERT_TRUE(support::writeIniValue(ini, "下载", "并发数", value));
        ASSERT_TRUE(support::writeIniValue(ini, "下载", "预读上限MB", value));
        ASSERT_TRUE(support::writeIniValue(ini, "下载", "重试次数", value));
        EXPECT_EQ(convert::configuredParallelTransfers(run.path()), parallel);
        EXPECT_EQ(convert::configuredPrefetchBudget(run.path()), mebibytes << 20);
        EXPECT_EQ(convert::configuredRetries(run.path()), retries);
    }
    // KiB per second for the whole batch; none unless a number of 1 or more.
    for (const auto& [value, rate] : std::vector<std::pair<std::string, std::uint64_t>> {
             {"", 0}, {"0", 0}, {"-5", 0}, {"512", 512 << 10}, {"2k", 0}, {"99999999", 1 << 30}}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(support::writeIniValue(support::configIniPath(run.path()), "下载", "限速KB", value));
        EXPECT_EQ(convert::configuredRateLimit(run.path()), rate);
    }
    // The settings from the config directory, the log in the place for logs.
    support::FilePlaces places = support::portablePlaces(run.path());
    places.logs = run.file("state/logs");
    const convert::BatchSettings settings = convert::configuredBatchSettings(places);
    EXPECT_EQ(settings.parallelTransfers, 32u);
    EXPECT_FALSE(settings.adaptiveTransfers);
    EXPECT_EQ(settings.rateLimit, 1u << 30);
    EXPECT_EQ(settings.logDirectory, places.logs);
}
