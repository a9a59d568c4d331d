#include "convert/CompletionRecord.h"

#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace mirevan::convert;
namespace fs = std::filesystem;

TEST(CompletionRecordTest, VouchesOnlyForTheFileItRecorded)
{
    TemporaryDirectory folder;
    const std::string lesson = folder.file("第1课.MP4");
    const std::string other = folder.file("第2课.MP4");
    std::ofstream(lesson) << "a whole lesson";
    std::ofstream(other) << "another";
    EXPECT_FALSE(recordedComplete(lesson)); // no record yet
    ASSERT_TRUE(recordCompletion(lesson));
    ASSERT_TRUE(recordCompletion(other));
    EXPECT_TRUE(recordedComplete(lesson));
    EXPECT_TRUE(recordedComplete(other));
    EXPECT_FALSE(recordedComplete(folder.file("第3课.MP4")));

    // Another size; the same size at another time; gone; forgotten.
    std::ofstream(lesson, std::ios::app) << "!";
    EXPECT_FALSE(recordedComplete(lesson));
    ASSERT_TRUE(recordCompletion(lesson));
    fs::last_write_time(lesson, fs::last_write_time(lesson) - std::chrono::seconds(1));
    EXPECT_FALSE(recordedComplete(lesson));
    ASSERT_TRUE(recordCompletion(lesson));
    fs::remove(lesson);
    std::ofstream(lesson) << "a whole lesson!";
    EXPECT_FALSE(recordedComplete(lesson)) << "a new file of the same size";
    forgetCompletion(other);
    EXPECT_FALSE(recordedComplete(other));

    // A record that is no record vouches for nothing, and the next completion replaces it.
    std::ofstream(folder.file(std::string(completionRecordName)), std::ios::trunc) << "{not json";
    EXPECT_FALSE(recordedComplete(lesson));
    ASSERT_TRUE(recordCompletion(lesson));
    EXPECT_TRUE(recordedComplete(lesson));
}

} // namespace
