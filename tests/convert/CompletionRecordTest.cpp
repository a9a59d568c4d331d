/*
 * Checks the record a folder keeps of its converted lessons: which file each entry stands for,
 * which lesson it came from and whether it is complete. recordConversion writes an entry,
 * recordedComplete answers for one file, and CompletionRecord::read loads the whole record for
 * entryFor. An entry holds only as long as the file on disk is still the one recorded, so the
 * tests write a file, record it, change the file or the record, and ask again. Damaged records
 * must lead to a plain "not complete", never to an exception or a hang.
 */
#include "convert/CompletionRecord.h"

#include "TemporaryDirectory.h"
#include "support/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace mirevan::convert;
namespace support = mirevan::support;
namespace fs = std::filesystem;

// Stands in wherever a test does not care which lesson a file holds.
const LessonIdentity someLesson = lessonIdentity("http://cdn.example/1/index.m3u8?t=1");

TEST(CompletionRecordTest, VouchesOnlyForTheFileItRecorded)
{
    TemporaryDirectory folder;
    const std::string lesson = folder.file("第1课.MP4");
    const std::string other = folder.file("第2课.MP4");
    std::ofstream(lesson) << "a whole lesson";
    std::ofstream(other) << "another";
    EXPECT_FALSE(recordedComplete(lesson)); // no record yet
    ASSERT_TRUE(recordConversion(lesson, someLesson));
    // Both entries live in the folder's one record, so this second write must keep the first.
    ASSERT_TRUE(recordConversion(other, someLesson));
    EXPECT_TRUE(recordedComplete(lesson));
    EXPECT_TRUE(recordedComplete(other));
    EXPECT_FALSE(recordedComplete(folder.file("第3课.MP4")));

    // Another size; the same size at another time; gone; no longer complete; another file of
    // the same size and time put in its place.
    std::ofstream(lesson, std::ios::app) << "!";
    // One byte more: 15 instead of the recorded 14.
    EXPECT_FALSE(recordedComplete(lesson));
    ASSERT_TRUE(recordConversion(lesson, someLesson));
    // Only the time differs now, as the size is still 15.
    fs::last_write_time(lesson, fs::last_write_time(lesson) - std::chrono::seconds(1));
    EXPECT_FALSE(recordedComplete(lesson));
    ASSERT_TRUE(recordConversion(lesson, someLesson));
    fs::remove(lesson);
    // These 15 bytes match the size recorded last, so the size alone would let the new file pass.
    std::ofstream(lesson) << "a whole lesson!";
    EXPECT_FALSE(recordedComplete(lesson)) << "a new file of the same size";
    // The third argument, true when left out, says whether the conversion is complete. The new
    // entry replaces the complete one for the same file.
    ASSERT_TRUE(recordConversion(other, someLesson, false));
    EXPECT_FALSE(recordedComplete(other));
    ASSERT_TRUE(recordConversion(lesson, someLesson));
    const auto time = fs::last_write_time(lesson);
    // The copy is made beside the lesson and then renamed over it. As both exist at once they
    // cannot share an inode, so the inode tells them apart although size and modification time
    // agree.
    const std::string copy = folder.file("copy");
    fs::copy_file(lesson, copy);
    fs::last_write_time(copy, time);
    fs::rename(copy, lesson);
    EXPECT_FALSE(recordedComplete(lesson)) << "the same size and time, another file";

    // A record that is no record vouches for nothing, and the next completion replaces it.
    std::ofstream(folder.file(std::string(completionRecordName)), std::ios::trunc) << "{not json";
    EXPECT_FALSE(recordedComplete(lesson));
    // An unreadable record must not block later ones: it is written anew, at the price of the
    // entries it held.
    ASSERT_TRUE(recordConversion(lesson, someLesson));
    EXPECT_TRUE(recordedComplete(lesson));
}

// What the folder holds at the record's name, and whether the record then vouches for a lesson
// recorded before.
TEST(CompletionRecordTest, OnlyARecordOfOursVouches)
{
    const std::string record(completionRecordName);
    // Each case has a label, a change made to a folder whose lesson is already recorded, and the
    // answer expected afterwards.
    const std::vector<std::tuple<const char*, std::function<void(const TemporaryDirectory&)>, bool>> cases {
        {"a FIFO (would hang a blocking read)",
            [&](const TemporaryDirectory& folder) {
                fs::remove(folder.file(record));
                // An ASSERT in one of these lambdas leaves the lambda only; the check after the
                // change still runs.
                ASSERT_EQ(::mkfifo(folder.file(record).c_str(), 0600), 0);
            },
            false},
        {"a directory",
            [&](const TemporaryDirectory& folder) {
                fs::remove(folder.file(record));
                fs::create_directory(folder.file(record));
            },
            false},
        {"a link to the record",
            [&](const TemporaryDirectory& folder) {
                fs::rename(folder.file(record), folder.file("elsewhere"));
                // The link is followed: the record counts wherever it really lies, unlike a FIFO
                // or a directory in its place.
                fs::create_symlink(folder.file("elsewhere"), folder.file(record));
            },
            true},
        {"not an object", [&](const TemporaryDirectory& folder) { std::ofstream(folder.file(record)) << "[1, 2]"; },
            false},
        {"cut off",
            [&](const TemporaryDirectory& folder) {
                // Three bytes are enough to take the closing brace, which leaves text that no
                // longer parses.
                fs::resize_file(folder.file(record), fs::file_size(folder.file(record)) - 3);
            },
            false},
        {"an entry of another shape",
            [&](const TemporaryDirectory& folder) {
                // The size is a string and the time an array. The JSON itself is valid, so only a
                // check of each value's type catches this.
                std::ofstream(folder.file(record)) << R"({"lesson.MP4": {"size": "14", "modified": [1]}})";
            },
            false},
        {"a lesson that is no text",
            [&](const TemporaryDirectory& folder) {
                auto json = nlohmann::json::parse(support::readWholeFile(folder.file(record)).value());
                // Size and times still match the file; the one field of a wrong type is enough to
                // make the entry void.
                json["lesson.MP4"]["lesson"] = 7;
                std::ofstream(folder.file(record), std::ios::trunc) << json.dump();
            },
            false},
        {"written by an earlier version, without inode and change time",
            [&](const TemporaryDirectory& folder) {
                struct stat info = {};
                ASSERT_EQ(::stat(folder.file("lesson.MP4").c_str(), &info), 0);
                // With no inode or change time to compare, size and modification time decide
                // alone. "other": 1 is not an entry at all and must not spoil the one beside it.
                std::ofstream(folder.file(record))
                    << R"({"other": 1, "lesson.MP4": {"size": )" << info.st_size << R"(, "modified": )"
                    << info.st_mtim.tv_sec << R"(, "modifiedNanoseconds": )" << info.st_mtim.tv_nsec << "}}";
            },
            true},
    };
    for (const auto& [name, change, vouches] : cases) {
        SCOPED_TRACE(name);
        TemporaryDirectory folder;
        const std::string lesson = folder.file("lesson.MP4");
        std::ofstream(lesson) << "a whole lesson";
        // Recorded properly first, so that a false below can come only from the change.
        ASSERT_TRUE(recordConversion(lesson, someLesson));
        change(folder);
        EXPECT_EQ(recordedComplete(lesson), vouches);
    }
}

TEST(CompletionRecordTest, KeepsEachFilesLessonAndWhetherItIsComplete)
{
    TemporaryDirectory folder;
    const std::string fromCatalogue = folder.file("第1课.MP4");
    const std::string fromList = folder.file("第2课.MP4");
    const std::string earlier = folder.file("第3课.MP4");
    for (const std::string& file : {fromCatalogue, fromList, earlier})
        std::ofstream(file) << "a lesson";
    // The second argument is the lesson's id. The link is stored without its query or fragment, so
    // ?sign=1 here and #x below are gone when the entries are read back.
    ASSERT_TRUE(recordConversion(fromCatalogue, lessonIdentity("https://cdn.example/a.m3u8?sign=1", "v_1")));
    ASSERT_TRUE(recordConversion(fromList, lessonIdentity("https://cdn.example/b.m3u8#x"), false));
    ASSERT_TRUE(recordConversion(earlier, someLesson));
    // The third as an earlier version wrote it: its name and file alone.
    const std::string recordFile = folder.file(std::string(completionRecordName));
    auto json = nlohmann::json::parse(support::readWholeFile(recordFile).value());
    // Without a link an entry names no lesson, yet it still vouches for its file: entryFor gives
    // an entry whose lesson is empty and whose complete is true.
    json["第3课.MP4"].erase("link");
    std::ofstream(recordFile, std::ios::trunc) << json.dump();

    const auto record = CompletionRecord::read(folder.path());
    ASSERT_TRUE(record);
    const auto first = record->entryFor(fromCatalogue);
    // Two optionals: the outer is empty when no entry fits the file, the inner when the entry
    // names no lesson.
    ASSERT_TRUE(first && first->lesson);
    EXPECT_EQ(first->lesson->id, "v_1");
    EXPECT_EQ(first->lesson->link, "https://cdn.example/a.m3u8");
    EXPECT_TRUE(first->complete);
    const auto second = record->entryFor(fromList);
    ASSERT_TRUE(second && second->lesson);
    EXPECT_EQ(second->lesson->id, "");
    EXPECT_EQ(second->lesson->link, "https://cdn.example/b.m3u8");
    // An incomplete file keeps its entry and its lesson; recordedComplete says no to it all the
    // same.
    EXPECT_FALSE(second->complete);
    EXPECT_FALSE(recordedComplete(fromList));
    const auto third = record->entryFor(earlier);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->lesson);
    EXPECT_TRUE(third->complete);
}

TEST(CompletionRecordTest, LessonsAreTheSameByIdOrByLinkWithoutItsTokens)
{
    // Where both sides have an id, it decides: v_1 at /x/ and at /z/ is one lesson, while v_1 and
    // v_2 are two even at the same link. Otherwise the links are compared without their queries,
    // so sign=1&t=2 and sign=9 on one path are the same lesson.
    const struct
    {
        LessonIdentity a;
        LessonIdentity b;
        bool same;
    } cases[] {
        {lessonIdentity("https://cdn/x/index.m3u8?sign=1&t=2"), lessonIdentity("https://cdn/x/index.m3u8?sign=9"),
            true},
        {lessonIdentity("https://cdn/x/index.m3u8"), lessonIdentity("https://cdn/y/index.m3u8"), false},
        {lessonIdentity("https://cdn/x/index.m3u8?a", "v_1"), lessonIdentity("https://cdn/z/index.m3u8", "v_1"), true},
        {lessonIdentity("https://cdn/x/index.m3u8", "v_1"), lessonIdentity("https://cdn/x/index.m3u8", "v_2"), false},
        // A list names no id: the link tells.
        {lessonIdentity("https://cdn/x/index.m3u8?s=1", "v_1"), lessonIdentity("https://cdn/x/index.m3u8?s=2"), true},
    };
    for (const auto& test : cases)
        EXPECT_EQ(sameLesson(test.a, test.b), test.same) << test.a.link << " " << test.b.link;
}

TEST(CompletionRecordTest, ALargeRecordIsReadWholeAndAStopEndsItsReading)
{
    TemporaryDirectory folder;
    const std::string lesson = folder.file("lesson.MP4");
    std::ofstream(lesson) << "a whole lesson";
    ASSERT_TRUE(recordConversion(lesson, someLesson));
    // 100,000 entries beside it (a hostile record has as many), and a copy of the record that a
    // writer killed before its rename left.
    std::string text = support::readWholeFile(folder.file(std::string(completionRecordName))).value();
    // The two characters taken off hold the object's closing brace, so that entries can be
    // appended; the brace is put back after the loop.
    text.pop_back();
    text.pop_back();
    for (int i = 0; i < 100'000; ++i)
        text += ",\n\t\"" + std::to_string(i) + ".MP4\": {\"size\": 1, \"modified\": 2, \"modifiedNanoseconds\": 3}";
    text += "\n}\n";
    std::ofstream(folder.file(std::string(completionRecordName)), std::ios::trunc) << text;
    // The record's own name with .tmp- and six characters after it marks such a copy.
    const std::string leftover = folder.file(std::string(completionRecordName) + ".tmp-a1B2c3");
    std::ofstream(leftover) << "{";

    const auto record = CompletionRecord::read(folder.path());
    ASSERT_TRUE(record);
    // The 100,000 added entries and the lesson's own. Entries are counted whether or not their
    // files exist.
    EXPECT_EQ(record->size(), 100'001u);
    EXPECT_TRUE(record->entryFor(lesson));
    // The record does have an entry "7.MP4", but entryFor holds it against the file on disk and
    // finds none.
    EXPECT_FALSE(record->entryFor(folder.file("7.MP4"))); // no such file
    // The copy was put there after the last write, so it is the reading that clears it away.
    EXPECT_FALSE(fs::exists(leftover));

    std::stop_source stop;
    stop.request_stop();
    // A stopped reading gives no record rather than part of one, which would make finished lessons
    // look unrecorded.
    EXPECT_FALSE(CompletionRecord::read(folder.path(), stop.get_token()));
}

} // namespace
