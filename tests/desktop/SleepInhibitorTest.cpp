#include "desktop/SleepInhibitor.h"

#include "TestBus.h"
#include "convert/BatchConversion.h"
#include "convert/TestStream.h"
#include "support/AtomicFile.h"
#include "support/TaskPool.h"
#include "support/Waiter.h"
#include "web/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace mirevan;

const std::vector<std::string> asked {"sleep", "Mirevan", "正在转码课程", "block"};

TEST(SleepInhibitorTest, HoldsLogindsLockWhileItLives)
{
    TestBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.serveLogind());
    std::optional<desktop::SleepInhibitor> inhibitor = desktop::SleepInhibitor::take("Mirevan", "正在转码课程");
    ASSERT_TRUE(inhibitor->held()) << inhibitor->problem();
    const auto inhibitions = bus.waitForInhibitions(1);
    ASSERT_GE(inhibitions.size(), 1u);
    EXPECT_EQ(inhibitions[0].arguments, asked);
    EXPECT_TRUE(TestBus::held(inhibitions[0]));
    inhibitor.reset();
    EXPECT_TRUE(TestBus::waitForRelease(inhibitions[0]));
}

TEST(SleepInhibitorTest, WithoutABusOrLogindNoLockAndWhy)
{
    {
        TestBus bus; // a bus where nobody plays logind
        ASSERT_TRUE(bus.ready());
        const auto inhibitor = desktop::SleepInhibitor::take("Mirevan", "正在转码课程");
        EXPECT_FALSE(inhibitor.held());
        EXPECT_TRUE(inhibitor.problem().starts_with("logind did not give a lock: ")) << inhibitor.problem();
    }
    TemporaryDirectory nowhere;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + nowhere.file("none")).c_str(), 1);
    const auto inhibitor = desktop::SleepInhibitor::take("Mirevan", "正在转码课程");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_FALSE(inhibitor.held());
    EXPECT_TRUE(inhibitor.problem().starts_with("no system bus: ")) << inhibitor.problem();
}

// Connecting and authenticating count in the call's deadline, and a stop ends the wait.
TEST(SleepInhibitorTest, ABusThatNeverAnswersIsLeftAtTheDeadlineOrAtAStop)
{
    SilentBus bus;
    ASSERT_TRUE(bus.ready());
    const auto late = desktop::SleepInhibitor::take("Mirevan", "正在转码课程");
    EXPECT_FALSE(late.held());
    EXPECT_EQ(late.problem(), "logind did not give a lock: no answer in 5 s");

    std::stop_source stop;
    std::jthread user([&] {
        if (bus.callerWaiting())
            stop.request_stop();
    });
    const auto stopped = desktop::SleepInhibitor::take("Mirevan", "正在转码课程", stop.get_token());
    EXPECT_FALSE(stopped.held());
    EXPECT_EQ(stopped.problem(), "logind did not give a lock: stopped before an answer");
}

// The batch asks for the lock as it starts and lets it go as it ends: after its lessons, at a
// stop, and not at all when told to let the system sleep; without logind it converts as before.
class AwakeBatchTest : public testing::Test, public convert::ConversionObserver
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stream.make());
        server.server().Get(R"(/(ok|stop)/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string name = request.matches[2];
            if (silentBus && name == "seg000.ts")
                askedWhileConverting = silentBus->callerWaiting();
            if (request.matches[1] == "stop" && name == "seg001.ts") {
                cancel.request_stop();
                response.status = 404;
                return;
            }
            response.set_content(stream.file(name), TestStream::contentType(name));
        });
        server.start();
    }
    void onUpdate(size_t, const convert::ConversionUpdate& update) override
    {
        if (update.status != convert::ConversionStatus::converting)
            return;
        // Asked beside the batch, the locks come while the lesson converts.
        if (lockExpected) {
            const auto inhibitions = bus.waitForInhibitions(1);
            lockHeldWhileConverting = !inhibitions.empty() && TestBus::held(inhibitions.back());
        }
        if (portalExpected) {
            const auto requests = bus.waitForPortalRequests(1);
            portalHeldWhileConverting = requests.size() == 1 && !requests[0].closed;
        }
    }
    void onJobFinished(size_t, const convert::JobOutcome&) override { }

    // A lesson from /<kind>/ into a new file.
    convert::BatchResult convert(
        const std::string& kind, bool keepAwake, std::optional<std::string> desktopWindow = std::nullopt)
    {
        std::filesystem::remove(output.file("a.MP4"));
        support::TaskPool pool;
        support::BlockingWaiter waiter;
        return convert::BatchConversion("ffmpeg", {{server.url("/" + kind + "/index.m3u8"), output.file("a.MP4")}},
            *this, {.retries = 0, .logDirectory = logs.path(), .keepAwake = keepAwake, .desktopWindow = desktopWindow})
            .run(pool, waiter, cancel.get_token());
    }
    std::string logOf(const convert::BatchResult& result) const
    {
        return support::readWholeFile(result.logPath).value_or("");
    }

    TestBus bus;
    std::unique_ptr<SilentBus> silentBus; // in the place of `bus`, when it is made
    std::atomic<bool> askedWhileConverting = false;
    TestStream stream;
    TemporaryDirectory output;
    TemporaryDirectory logs;
    std::stop_source cancel;
    bool lockExpected = false; // when the lesson is to wait for the lock
    bool portalExpected = false;
    std::atomic<bool> lockHeldWhileConverting = false;
    std::atomic<bool> portalHeldWhileConverting = false;
    TestServer server;
};

TEST_F(AwakeBatchTest, HoldsTheLockForItsRunAndLetsGoAtItsEndAndAtAStop)
{
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.serveLogind());
    lockExpected = true;
    const convert::BatchResult done = convert("ok", true);
    lockExpected = false;
    EXPECT_EQ(done.count(convert::ConversionStatus::completed), 1u);
    EXPECT_TRUE(lockHeldWhileConverting);
    auto inhibitions = bus.waitForInhibitions(1);
    ASSERT_GE(inhibitions.size(), 1u);
    EXPECT_EQ(inhibitions[0].arguments, asked);
    EXPECT_TRUE(TestBus::waitForRelease(inhibitions[0]));
    EXPECT_NE(logOf(done).find("the system is kept awake while the batch runs"), std::string::npos);

    const convert::BatchResult stopped = convert("stop", true);
    EXPECT_TRUE(stopped.stopped);
    inhibitions = bus.waitForInhibitions(2);
    ASSERT_GE(inhibitions.size(), 2u);
    EXPECT_TRUE(TestBus::waitForRelease(inhibitions[1]));

    // 阻止休眠=0: nothing is asked.
    cancel = {};
    const convert::BatchResult asleep = convert("ok", false);
    EXPECT_EQ(asleep.count(convert::ConversionStatus::completed), 1u);
    EXPECT_EQ(bus.inhibitionCount(), 2u);
}

TEST_F(AwakeBatchTest, AWindowsBatchAsksTheDesktopsPortalToo)
{
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.serve(true, false, true));
    portalExpected = true;
    const convert::BatchResult done = convert("ok", true, "x11:2a");
    portalExpected = false;
    EXPECT_EQ(done.count(convert::ConversionStatus::completed), 1u);
    EXPECT_TRUE(portalHeldWhileConverting);
    const auto requests = bus.portalRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].window, "x11:2a");
    EXPECT_EQ(requests[0].flags, 4u); // suspending
    EXPECT_EQ(requests[0].reason, "正在转码课程");
    EXPECT_TRUE(requests[0].closed);
    EXPECT_NE(logOf(done).find("the desktop is asked not to suspend either"), std::string::npos);
    // The terminal's batch does not ask it; nor does one that lets the system sleep.
    convert("ok", true);
    convert("ok", false, "x11:2a");
    EXPECT_EQ(bus.portalRequests().size(), 1u);
}

TEST_F(AwakeBatchTest, WithoutLogindTheBatchConvertsAndSaysTheSystemMaySleep)
{
    ASSERT_TRUE(bus.ready()); // nobody serves logind on it
    const convert::BatchResult result = convert("ok", true);
    EXPECT_EQ(result.count(convert::ConversionStatus::completed), 1u);
    EXPECT_NE(
        logOf(result).find("the system may sleep during the batch: logind did not give a lock"), std::string::npos)
        << logOf(result);
    const convert::BatchResult windows = convert("ok", true, "");
    EXPECT_EQ(windows.count(convert::ConversionStatus::completed), 1u);
    EXPECT_NE(logOf(windows).find("the desktop was not asked: the desktop's portal did not answer"), std::string::npos)
        << logOf(windows);
}

// A bus that accepts and never answers holds nothing up: the lesson converts while the lock is
// still asked for, a stop ends the batch at once, and only the log says the system may sleep.
TEST_F(AwakeBatchTest, ABusThatNeverAnswersHoldsNothingUp)
{
    silentBus = std::make_unique<SilentBus>(); // found in the place of `bus`
    ASSERT_TRUE(silentBus->ready());
    const convert::BatchResult done = convert("ok", true);
    EXPECT_EQ(done.count(convert::ConversionStatus::completed), 1u);
    EXPECT_TRUE(askedWhileConverting);
    EXPECT_NE(logOf(done).find("the system may sleep during the batch: logind did not give a lock: stopped before an "
                               "answer"),
        std::string::npos)
        << logOf(done);

    const convert::BatchResult stopped = convert("stop", true, "x11:2a");
    EXPECT_TRUE(stopped.stopped);
    EXPECT_NE(logOf(stopped).find("logind did not give a lock: stopped before an answer"), std::string::npos)
        << logOf(stopped);
}

} // namespace
