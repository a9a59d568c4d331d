/*
 * Runs the batch log against real temporary folders: which older logs a new one pushes out, what
 * comes of a place that cannot hold logs, and how commands and rates are worded. A log is made by
 * constructing BatchLog on a folder; path() stays empty when none was made, and problem() can then
 * tell why. The folders start with more old logs than are kept, since with fewer a wrong pruning
 * would not show.
 */
#include "convert/BatchLog.h"

#include "TemporaryDirectory.h"
#include "support/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace mirevan::convert;
namespace support = mirevan::support;
namespace fs = std::filesystem;

TEST(BatchLogTest, KeepsTheNewestTwentyAndOnlyItsOwnUserReadsThem)
{
    TemporaryDirectory logs;
    // 25 older logs, a file that is no log, and a log of this second already there.
    const auto now = fs::file_time_type::clock::now();
    // A higher i is a younger file: i = 0 is 100 hours old, i = 24 is 76. The day in the name only
    // cycles from 10 to 14, so names and file times order the logs differently; i = 24 gives
    // 20261214-090034.log, the last by both.
    for (int i = 0; i < 25; ++i) {
        const std::string name
            = logs.file("202612" + std::to_string(10 + i % 5) + "-0900" + std::to_string(10 + i) + ".log");
        std::ofstream(name) << i;
        fs::last_write_time(name, now - std::chrono::hours(100 - i));
    }
    std::ofstream(logs.file("notes.txt")) << "mine";
    // Named almost like logs, older than all: not ours.
    for (const char* name : {"20261201-090000-x.log", "2026120a-090000.log", "20261201-0900001.log"}) {
        std::ofstream(logs.file(name)) << "mine";
        fs::last_write_time(logs.file(name), now - std::chrono::hours(200));
    }

    const BatchLog first(logs.path());
    BatchLog second(logs.path()); // the same second: a name of its own
    ASSERT_FALSE(first.path().empty());
    ASSERT_FALSE(second.path().empty());
    EXPECT_NE(first.path(), second.path());
    // The file is read back while second still exists, so write must have handed its text to the
    // file by the time it returns.
    second.write({"a line", "another"});
    std::ifstream written(second.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "a line\nanother\n");
    // The whole mask is compared, so a single bit for group or others fails the test.
    EXPECT_EQ(fs::status(second.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(logs.path()))
        kept += entry.path().extension() == ".log" ? 1 : 0;
    // Without pruning 30 files would end in .log: 25 old, 3 lookalikes and 2 new. The new logs
    // count towards the limit; the lookalikes neither count nor go, hence the 3 on top.
    EXPECT_EQ(kept, BatchLog::kept + 3);
    for (const char* name : {"notes.txt", "20261201-090000-x.log", "2026120a-090000.log", "20261201-0900001.log"})
        EXPECT_TRUE(fs::exists(logs.file(name))) << name;
    EXPECT_TRUE(fs::exists(first.path()));
    EXPECT_TRUE(fs::exists(logs.file("20261214-090034.log"))); // the newest of the older ones

    // A folder that cannot be made: no log, no failure.
    EXPECT_TRUE(BatchLog("/proc/no-logs-here").path().empty());
    EXPECT_TRUE(BatchLog("").path().empty());
}

TEST(BatchLogTest, ALogsPlaceThatIsNoDirectoryOfOursGetsNoLogAndLosesNothing)
{
    // Another folder with files named like logs, reached by a link at the logs' place; a file at
    // that place.
    TemporaryDirectory home;
    TemporaryDirectory others;
    for (int i = 0; i < 25; ++i)
        std::ofstream(others.file("202612" + std::to_string(10 + i % 5) + "-0900" + std::to_string(10 + i) + ".log"))
            << i;
    fs::create_directory_symlink(others.path(), home.file("linked"));
    std::ofstream(home.file("file")) << "not a directory";
    // The link is turned down although it leads to a real directory.
    for (const auto& [name, problem] : std::vector<std::pair<std::string, std::string>> {
             {"linked", "a link, not a directory"}, {"file", "Not a directory"}}) {
        const BatchLog log(home.file(name));
        EXPECT_TRUE(log.path().empty()) << name;
        EXPECT_EQ(log.problem(), home.file(name) + ": " + problem);
    }
    // More than a folder keeps, so pruning through the link would show here.
    EXPECT_EQ(std::distance(fs::directory_iterator(others.path()), {}), 25);
    EXPECT_EQ(support::readWholeFile(home.file("file")), "not a directory");
    EXPECT_EQ(BatchLog("").problem(), "") << "no log asked for";
}

TEST(BatchLogTest, CommandsReadBackAsAShellWouldTakeThem)
{
    // Words with characters special to a shell get single quotes. A quote inside closes them,
    // follows as \' and opens them again.
    EXPECT_EQ(commandText({"/run/mzbh/M3U8", "-i", "http://h/a.m3u8?x=1&y=2", "./第1课 (2).MP4", "it's"}),
        "/run/mzbh/M3U8 -i 'http://h/a.m3u8?x=1&y=2' './第1课 (2).MP4' 'it'\\''s'");
}

TEST(BatchLogTest, RatesAreLoggedAsGivenNeverRoundedToNothing)
{
    // KiB stands only for whole multiples of 1024: 1500 is about 1.46 KiB and stays in bytes.
    for (const auto& [rate, text] : std::vector<std::pair<std::uint64_t, std::string>> {
             {1, "1 B/s"}, {1000, "1000 B/s"}, {1024, "1 KiB/s"}, {1536 * 1024, "1536 KiB/s"}, {1500, "1500 B/s"}})
        EXPECT_EQ(rateText(rate), text);
}

} // namespace
