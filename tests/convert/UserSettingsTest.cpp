/*
 * Writes UserSettings to the ini file of a temporary directory and reads them back, comparing both
 * the values and the exact text of the file. It also covers a missing file, values edited by hand
 * and a path that cannot be read as a file.
 */
#include "TemporaryDirectory.h"
#include "convert/BatchSettings.h"
#include "support/AtomicFile.h"
#include "support/IniFile.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace mirevan;
using convert::UserSettings;

TEST(UserSettingsTest, DefaultsWithoutAFile)
{
    TemporaryDirectory directory;
    EXPECT_TRUE(convert::configuredUserSettings(directory.path()) == UserSettings {});
}

TEST(UserSettingsTest, WrittenSettingsReadBackAndTheFileKeepsEverythingElse)
{
    TemporaryDirectory directory;
    const std::string path = support::configIniPath(directory.path());
    // Holds another section, a value with its own "=", and keys that the settings do not cover,
    // beside 并发数, which they do.
    std::ofstream(path) << "[账号]\ncookie=a=1\n[下载]\n预读上限MB=128\n并发数=4\n未知的键=留着\n";
    const UserSettings settings {.parallelTransfers = std::nullopt,
        .rateLimitKiB = 20,
        .keepAwake = false,
        .retries = 3,
        .quality = hls::Quality::lowest,
        .format = convert::OutputFormat::mkv,
        .gradeFolders = false,
        .notifyAtEnd = false};
    ASSERT_TRUE(convert::writeUserSettings(directory.path(), settings));
    EXPECT_TRUE(convert::configuredUserSettings(directory.path()) == settings);
    // 并发数 keeps its place and goes from 4 to 自动, the written form of nullopt; keys the file lacked
    // follow at the end of the section, with false as 0.
    EXPECT_EQ(support::readWholeFile(path).value_or(""),
        "[账号]\ncookie=a=1\n[下载]\n预读上限MB=128\n并发数=自动\n未知的键=留着\n限速KB=20\n阻止休眠=0\n重试次数=3\n"
        "清晰度=最低\n输出格式=MKV\n按年级分目录=0\n完成时通知=0\n");

    // A number of transfers, and values as a person may write them by hand.
    ASSERT_TRUE(convert::writeUserSettings(directory.path(), {.parallelTransfers = 16}));
    EXPECT_EQ(convert::configuredUserSettings(directory.path()).parallelTransfers, std::optional<size_t>(16));
    // The writer puts "MKV" in capitals, yet lower case is read as well.
    ASSERT_TRUE(support::writeIniValue(path, "下载", "输出格式", "flv"));
    EXPECT_EQ(convert::configuredOutputFormat(directory.path()), convert::OutputFormat::flv);
    // An unknown format falls back to MP4 and does not keep the earlier FLV.
    ASSERT_TRUE(support::writeIniValue(path, "下载", "输出格式", "avi"));
    EXPECT_EQ(convert::configuredOutputFormat(directory.path()), convert::OutputFormat::mp4);
}

TEST(UserSettingsTest, AFileThatCannotBeReadIsLeftAlone)
{
    TemporaryDirectory directory;
    // A folder where the file would be: nothing to read, nothing replaced.
    std::filesystem::create_directories(support::configIniPath(directory.path()));
    // The write must report failure, since the existing content could not be read and so could not
    // be kept.
    EXPECT_FALSE(convert::writeUserSettings(directory.path(), {}));
    EXPECT_TRUE(std::filesystem::is_directory(support::configIniPath(directory.path())));
}

} // namespace
