#include "TestStream.h"
#include "convert/BatchConversion.h"
#include "support/TaskPool.h"
#include "support/Waiter.h"
#include "web/TestServer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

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
    void onJobFinished(size_t index, ConversionStatus status) override
    {
        std::lock_guard lock(mutex_);
        lines_ << '#' << index + 1 << " ended " << convert::statusText(status) << '\n';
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
        // segment 1, as a user's Ctrl+C would.
        server.server().Get(R"(/(ok|stop)/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string name = request.matches[2];
            if (request.matches[1] == "stop" && name == "seg001.ts") {
                cancel.request_stop();
                response.status = 404;
                return;
            }
            response.set_content(stream.file(name), TestStream::contentType(name));
        });
        server.start();
    }

    std::vector<ConversionStatus> convert(const std::vector<std::string>& links)
    {
        std::vector<convert::ConversionJob> jobs;
        for (size_t i = 0; i < links.size(); ++i)
            jobs.push_back({links[i], output.file("lesson" + std::to_string(i + 1) + ".MP4")});
        support::TaskPool pool;
        support::BlockingWaiter waiter;
        return convert::BatchConversion("ffmpeg", std::move(jobs), observer).run(pool, waiter, cancel.get_token());
    }

    TestStream stream;
    TestServer server;
    TemporaryDirectory output;
    TerminalObserver observer;
    std::stop_source cancel;
};

TEST_F(HeadlessBatchTest, ConvertsTwoLessonsIntoMp4Files)
{
    const auto statuses = convert({server.url("/ok/index.m3u8"), server.url("/ok/index.m3u8")});
    EXPECT_EQ(statuses, (std::vector<ConversionStatus> {ConversionStatus::completed, ConversionStatus::completed}));
    const std::string lines = observer.lines();
    for (const char* line : {"#1 正在转码\n", "#1 00:00:04.00\n", "#1 100%\n", "#1 转码完成\n", "#1 ended 转码完成\n",
             "#2 00:00:04.00\n", "#2 ended 转码完成\n"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << " missing from:\n" << lines;
    // One lesson after the other.
    EXPECT_LT(lines.find("#1 ended"), lines.find("#2 "));
    for (const char* name : {"lesson1.MP4", "lesson2.MP4"}) {
        const double seconds = mediaDuration(output.file(name));
        EXPECT_TRUE(seconds > 3.9 && seconds < 4.2) << name << ": " << seconds << " s";
    }
}

TEST_F(HeadlessBatchTest, CancellingEndsTheRunningLessonAndStartsNoOther)
{
    const auto statuses = convert({server.url("/stop/index.m3u8"), server.url("/ok/index.m3u8")});
    EXPECT_EQ(statuses, (std::vector<ConversionStatus> {ConversionStatus::failed, ConversionStatus::none}));
    EXPECT_EQ(observer.lines().find("#2"), std::string::npos) << observer.lines();

    // A batch asked to stop before it starts converts nothing.
    EXPECT_EQ(convert({server.url("/ok/index.m3u8")}), std::vector<ConversionStatus> {ConversionStatus::none});
}

} // namespace
