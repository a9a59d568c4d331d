/*
 * Checks importing a link list into a table, end to end: bytes go to a real file, the import runs
 * against an in-memory toolkit, and the resulting rows and message box are compared. The
 * parameterised cases share one helper, which fills the table with old rows first, so an exact
 * match also proves that these were replaced. A separate test covers path lists that must import
 * nothing.
 */
#include "convert/LinkListImport.h"

#include "MemoryToolkit.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// All bytes of a literal, zero bytes included.
template<size_t size>
std::string bytes(const char (&literal)[size])
{
    // The explicit length keeps embedded zero bytes, where construction from the pointer alone
    // would stop at the first; minus one drops the literal's terminator.
    return std::string(literal, size - 1);
}

// Imports a file with these bytes; the rows (serial, link, name) and the message shown.
std::pair<Rows, std::string> import(const std::string& bytes, int rowsBefore = 0)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("links.txt");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the import reads them.
    std::ofstream(path, std::ios::binary) << bytes;
    MemoryToolkit toolkit;
    for (int i = 0; i < rowsBefore; ++i)
        toolkit.setCell(toolkit.appendRow(), 1, "old");
    // The answer has to be set before the import, which shows its box during the call.
    toolkit.answerNextBox(0);
    importLinkFile(toolkit, {path});
    Rows rows;
    for (int row = 0; row < toolkit.rowCount(); ++row) {
        const auto cells = toolkit.row(row);
        rows.push_back({cells[0], cells[1], cells[2]});
        EXPECT_EQ(cells[3] + cells[4] + cells[5], "");
    }
    // at() throws if no box was shown, so a silent import fails the test.
    return {rows, toolkit.boxes().at(0).text};
}

struct ImportCase
{
    const char* name;
    std::string bytes;
    Rows rows;
};

class LinkListImportTest : public testing::TestWithParam<ImportCase>
{ };

TEST_P(LinkListImportTest, Lines)
{
    const auto [rows, message] = import(GetParam().bytes, 2);
    EXPECT_EQ(rows, GetParam().rows);
    EXPECT_EQ(message, rows.empty() ? "格式：M3U8外链----文件名称" : "导入成功！");
}

// The little-endian literal is split after \xFE because a following "a" would be read as another
// hex digit; its bytes 2D 4E are U+4E2D, 中.
INSTANTIATE_TEST_SUITE_P(Cases, LinkListImportTest,
    testing::Values(ImportCase {"one_line", "a.m3u8----第1课\r\n", {{"1", "a.m3u8", "第1课"}}},
        ImportCase {"name_cleaned", "x----Lesson 1: Intro/Part ?", {{"1", "x", "Lesson 1- Intro-Part -"}}},
        ImportCase {"extra_pieces_ignored", "x----name----extra", {{"1", "x", "name"}}},
        ImportCase {"empty_link_kept_empty_name_skipped", "----name\r\nx----\r\n", {{"1", "", "name"}}},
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
        ImportCase {"zero_byte_ends_text", bytes("a----1\r\n\0b----2\r\n"), {{"1", "a", "1"}}},
        ImportCase {"only_rejected_lines", "no separator\r\nx----\r\n", {}}, ImportCase {"empty_file", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkListImportTest, MissingFileOrSeveralFilesImportNothing)
{
    for (const std::vector<std::string>& paths : {std::vector<std::string> {"/nonexistent/links.txt"},
             std::vector<std::string> {"/etc/hostname", "/etc/hosts"}}) {
        MemoryToolkit toolkit;
        // With one row present beforehand, the count of 0 below shows that a failed import still
        // empties the table.
        toolkit.appendRow();
        toolkit.answerNextBox(0);
        importLinkFile(toolkit, paths);
        EXPECT_EQ(toolkit.rowCount(), 0);
        // Stops here on a wrong count, since the checks below index the first box.
        ASSERT_EQ(toolkit.boxes().size(), 1u);
        EXPECT_EQ(toolkit.boxes()[0].caption, "导入失败！");
        EXPECT_EQ(toolkit.boxes()[0].flags, 16);
    }
}

} // namespace
