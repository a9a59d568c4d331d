#include "convert/BatchLog.h"

#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace mirevan::convert;
namespace fs = std::filesystem;

TEST(BatchLogTest, KeepsTheNewestTwentyAndOnlyItsOwnUserReadsThem)
{
    TemporaryDirectory logs;
    // 25 older logs, a file that is no log, and a log of this second already there.
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 25; ++i) {
        const std::string name
            = logs.file("202612" + std::to_string(10 + i % 5) + "-0900" + std::to_string(10 + i) + ".log");
        std::ofstream(name) << i;
        fs::last_write_time(name, now - std::chrono::hours(100 - i));
    }
    std::ofstream(logs.file("notes.txt")) << "mine";

    const BatchLog first(logs.path());
    BatchLog second(logs.path()); // the same second: a name of its own
    ASSERT_FALSE(first.path().empty());
    ASSERT_FALSE(second.path().empty());
    EXPECT_NE(first.path(), second.path());
    second.write({"a line", "another"});
    std::ifstream written(second.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "a line\nanother\n");
    EXPECT_EQ(fs::status(second.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(logs.path()))
        kept += entry.path().extension() == ".log" ? 1 : 0;
    EXPECT_EQ(kept, BatchLog::kept);
    EXPECT_TRUE(fs::exists(logs.file("notes.txt")));
    EXPECT_TRUE(fs::exists(first.path()));
    EXPECT_TRUE(fs::exists(logs.file("20261214-090034.log"))); // the newest of the older ones

    // A folder that cannot be made: no log, no failure.
    EXPECT_TRUE(BatchLog("/proc/no-logs-here").path().empty());
    EXPECT_TRUE(BatchLog("").path().empty());
}

TEST(BatchLogTest, CommandsReadBackAsAShellWouldTakeThem)
{
    EXPECT_EQ(commandText({"/run/mzbh/M3U8", "-i", "http://h/a.m3u8?x=1&y=2", "./第1课 (2).MP4", "it's"}),
        "/run/mzbh/M3U8 -i 'http://h/a.m3u8?x=1&y=2' './第1课 (2).MP4' 'it'\\''s'");
}

} // namespace
