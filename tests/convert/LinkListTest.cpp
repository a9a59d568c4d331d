#include "convert/LinkList.h"

#include "TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace mirevan::convert;

using Rows = std::vector<std::vector<std::string>>;

// All bytes of a literal, zero bytes included.
template<size_t size>
std::string bytes(const char (&literal)[size])
{
    return std::string(literal, size - 1);
}

// The lessons of a file with these bytes, as (serial, link, name); none when it is refused.
Rows parse(const std::string& bytes)
{
    Rows rows;
    for (const LinkListRow& row : parseLinkList(bytes).rows)
        rows.push_back({std::to_string(row.serial), row.link, row.name});
    return rows;
}

struct ImportCase
{
    const char* name;
    std::string bytes;
    Rows rows;
};

class LinkListTest : public testing::TestWithParam<ImportCase>
{ };

TEST_P(LinkListTest, Lines)
{
    EXPECT_EQ(parse(GetParam().bytes), GetParam().rows);
    // A file without a lesson line is refused as a whole, not taken as an empty list.
    EXPECT_EQ(parseLinkList(GetParam().bytes).error,
        GetParam().rows.empty() ? std::optional(LinkListError::noLesson) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkListTest,
    testing::Values(ImportCase {"one_line", "a.m3u8----第1课\r\n", {{"1", "a.m3u8", "第1课"}}},
        ImportCase {"name_cleaned", "x----Lesson 1: Intro/Part ?", {{"1", "x", "Lesson 1- Intro-Part -"}}},
        ImportCase {"extra_pieces_ignored", "x----name----extra", {{"1", "x", "name"}}},
        ImportCase {"lines_without_link_skipped", "----name\r\nb----2\r\n", {{"1", "b", "2"}}},
        ImportCase {"no_name_after_the_separator", "x----\r\ny----", {{"1", "x", "1"}, {"2", "y", "2"}}},
        ImportCase {
            "empty_name_becomes_the_serial", "a--------b\r\nc---- :?\r\n", {{"1", "a", "1"}, {"2", "c", " --"}}},
        ImportCase {"control_characters_cleaned", "a----x\ty\x7Fz\xC2\x9B\r\n", {{"1", "a", "x-y-z-"}}},
        ImportCase {"dot_names_become_the_serial", "a----.\r\nb----..\r\nc----...\r\n",
            {{"1", "a", "1"}, {"2", "b", "2"}, {"3", "c", "..."}}},
        // Never in the form of the program's own files in the folder, which it may remove.
        ImportCase {"names_of_the_programs_own_files", "a----.mirevan-abc123\nb----.MIREVAN-completed\nc----.mirevan\n",
            {{"1", "a", "-mirevan-abc123"}, {"2", "b", "-MIREVAN-completed"}, {"3", "c", ".mirevan"}}},
        ImportCase {"numbering_counts_accepted_lines", "\r\na----1\r\nno separator\r\n\r\nb----2\r\n",
            {{"1", "a", "1"}, {"2", "b", "2"}}},
        ImportCase {"bare_line_feeds", "a----1\nb----2\n", {{"1", "a", "1"}, {"2", "b", "2"}}},
        ImportCase {"utf8_byte_order_mark", "\xEF\xBB\xBFhttps://v/a.m3u8----课", {{"1", "https://v/a.m3u8", "课"}}},
        ImportCase {"utf16_little_endian",
            bytes("\xFF\xFE"
                  "a\0-\0-\0-\0-\0\x2D\x4E\r\0\n\0"),
            {{"1", "a", "中"}}},
        ImportCase {"utf16_big_endian", bytes("\xFE\xFF\0b\0-\0-\0-\0-\x65\x87"), {{"1", "b", "文"}}},
        ImportCase {"gbk", "a----\xB5\xDA\x31\xBF\xCE\xA3\xBA\xB5\xBC\xC8\xEB\r\n", {{"1", "a", "第1课：导入"}}},
        ImportCase {"only_rejected_lines", "no separator\r\n----x\r\n", {}}, ImportCase {"empty_file", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkListTest, RefusedFiles)
{
    // A NUL would silently cut off what follows it in every program that reads the text.
    for (const std::string& file : {bytes("a----1\r\n\0b----2\r\n"),
             bytes("\xFF\xFE"
                   "a\0-\0-\0-\0-\0b\0\0\0")})
        EXPECT_EQ(parseLinkList(file).error, LinkListError::zeroCharacter);

    TemporaryDirectory directory;
    EXPECT_EQ(readLinkList(directory.file("missing.txt")).error, LinkListError::unreadable);
    ASSERT_EQ(::mkfifo(directory.file("fifo.txt").c_str(), 0600), 0); // would hang a blocking read
    EXPECT_EQ(readLinkList(directory.file("fifo.txt")).error, LinkListError::notRegularFile);
    EXPECT_EQ(readLinkList(directory.path()).error, LinkListError::notRegularFile);
    const std::string large = directory.file("large.txt");
    std::ofstream(large) << "a----1\r\n";
    std::filesystem::resize_file(large, maximumLinkListSize + 1);
    EXPECT_EQ(readLinkList(large).error, LinkListError::tooLarge);
    const std::string fine = directory.file("fine.txt");
    std::ofstream(fine) << "a----1\r\n";
    EXPECT_EQ(readLinkList(fine).rows.size(), 1u);
}

} // namespace
