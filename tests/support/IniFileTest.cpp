/*
 * Checks that INI values are found and changed in place, and that the file helpers beneath
 * replace, create and read files without harming what is there. The table tests write a given text
 * to a fresh temporary directory, make one call and compare the result; write tests compare the
 * whole file, so a lost comment, line end or byte order mark shows. Several tests also count the
 * directory's entries, which reveals a temporary file left behind.
 */
#include "support/IniFile.h"

#include "TemporaryDirectory.h"
#include "support/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <vector>

namespace {

using namespace mirevan::support;

// Binary mode keeps "\r\n" and the byte order mark as given. The stream is a temporary, destroyed
// at the end of the statement, so the bytes are flushed and the file closed before the tested code
// opens it.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string contents(const std::string& path)
{
    return readWholeFile(path).value_or("<unreadable>");
}

// The name becomes part of the test's name, so it must be unique within the table and made of
// letters, digits and underscores.
struct ReadCase
{
    const char* name;
    const char* file;
    const char* section;
    const char* key;
    const char* expected;
};

class IniReadTest : public testing::TestWithParam<ReadCase>
{ };

// An empty expected value covers both a missing section and a missing key; readIniValue does not
// tell them apart.
TEST_P(IniReadTest, FindsValuesAsTheProfileFunctionsDo)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("config.ini");
    writeFile(path, GetParam().file);
    EXPECT_EQ(readIniValue(path, GetParam().section, GetParam().key), GetParam().expected);
}

// The value starts after the first "=", so "cookie=a=1; b=2" yields "a=1; b=2", with the semicolon
// starting no comment. Blanks around section, key and value are dropped, but the one inside "x y"
// stays. Of the three cookie lines in the duplicates row the first wins, even though the section
// appears twice.
INSTANTIATE_TEST_SUITE_P(Cases, IniReadTest,
    testing::Values(ReadCase {"plain", "[账号]\ncookie=a=1; b=2\n", "账号", "cookie", "a=1; b=2"},
        ReadCase {"blanks_around_names_and_value", "  [ 账号 ]  \r\n  cookie  =  x y  \r\n", "账号", "cookie", "x y"},
        ReadCase {"ascii_case_ignored", "[Main]\nCOOKIE=1\n", "main", "cookie", "1"},
        ReadCase {"byte_order_mark", "\xEF\xBB\xBF[账号]\ncookie=v\n", "账号", "cookie", "v"},
        ReadCase {"key_of_another_section", "[其他]\ncookie=no\n[账号]\nname=x\n", "账号", "cookie", ""},
        ReadCase {"first_of_duplicates", "[账号]\ncookie=1\ncookie=2\n[账号]\ncookie=3\n", "账号", "cookie", "1"},
        ReadCase {"missing_section", "[其他]\ncookie=1\n", "账号", "cookie", ""},
        ReadCase {"last_line_without_line_end", "[账号]\ncookie=end", "账号", "cookie", "end"},
        ReadCase {"empty_file", "", "账号", "cookie", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFileTest, MissingFileReadsEmpty)
{
    TemporaryDirectory directory;
    EXPECT_EQ(readIniValue(directory.file("none.ini"), "账号", "cookie"), "");
}

// A null text before means that no file exists at all, which is a different start from an empty
// file.
struct WriteCase
{
    const char* name;
    const char* before;
    const char* after;
};

class IniWriteTest : public testing::TestWithParam<WriteCase>
{ };

// Section, key and new value are the same for all rows, so the tables differ just in the file they
// start from.
TEST_P(IniWriteTest, ChangesOnlyTheOneLine)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("config.ini");
    // Without this check a null pointer would be turned into a std::string, which is undefined.
    if (GetParam().before != nullptr)
        writeFile(path, GetParam().before);
    ASSERT_TRUE(writeIniValue(path, "账号", "cookie", "new"));
    EXPECT_EQ(contents(path), GetParam().after);
}

// A replaced line is written afresh: " Cookie = old " becomes "cookie=new", losing its blanks and
// its capital, while "name = x" keeps its own. A new key goes right after the section's last
// entry, before the blank line that separates the next section. Added lines use the file's line
// end, "\r\n" in the appends_section row, and a last line without an end is given one first.
INSTANTIATE_TEST_SUITE_P(Cases, IniWriteTest,
    testing::Values(WriteCase {"new_file", nullptr, "[账号]\ncookie=new\n"},
        WriteCase {"replaces_value_keeps_the_rest",
            "; 注释\n[其他]\ncookie=keep\n\n[账号]\nname = x\n Cookie = old \nmore=1\n",
            "; 注释\n[其他]\ncookie=keep\n\n[账号]\nname = x\ncookie=new\nmore=1\n"},
        WriteCase {"adds_key_after_last_entry_of_section", "[账号]\nname=x\n\n[其他]\na=1\n",
            "[账号]\nname=x\ncookie=new\n\n[其他]\na=1\n"},
        WriteCase {"appends_section", "[其他]\r\na=1\r\n", "[其他]\r\na=1\r\n[账号]\r\ncookie=new\r\n"},
        WriteCase {"last_line_without_line_end", "[其他]\na=1", "[其他]\na=1\n[账号]\ncookie=new\n"},
        WriteCase {"section_as_last_line", "[账号]", "[账号]\ncookie=new\n"},
        WriteCase {"byte_order_mark_kept", "\xEF\xBB\xBF[账号]\ncookie=old\n", "\xEF\xBB\xBF[账号]\ncookie=new\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Written as it is, this value would start a section of its own in the file, so the call must
// return false and leave the bytes untouched.
TEST(IniFileTest, ValueWithLineEndIsRefusedAndFileKept)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("config.ini");
    writeFile(path, "[账号]\ncookie=old\n");
    EXPECT_FALSE(writeIniValue(path, "账号", "cookie", "x\n[evil]\ny=1"));
    EXPECT_EQ(contents(path), "[账号]\ncookie=old\n");
}

TEST(IniFileTest, SeveralValuesAreWrittenAllOrNone)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("config.ini");
    writeFile(path, "[下载]\r\n并发数=4\r\n[账号]\r\ncookie=x\r\n");
    // The first key exists and is replaced where it stands; the other two are missing and follow
    // it in the order given, still ahead of the next section.
    EXPECT_TRUE(writeIniValues(path, "下载", {{"并发数", "8"}, {"限速KB", "20"}, {"阻止休眠", "0"}}));
    EXPECT_EQ(contents(path), "[下载]\r\n并发数=8\r\n限速KB=20\r\n阻止休眠=0\r\n[账号]\r\ncookie=x\r\n");
    // One bad value: none of them is written.
    EXPECT_FALSE(writeIniValues(path, "下载", {{"并发数", "2"}, {"限速KB", "1\n[evil]"}}));
    // The first pair was valid and came before the bad one, yet the value is still 8 and not 2:
    // the values are checked before the file is replaced.
    EXPECT_EQ(contents(path), "[下载]\r\n并发数=8\r\n限速KB=20\r\n阻止休眠=0\r\n[账号]\r\ncookie=x\r\n");
}

TEST(IniFileTest, RewriteReplacesTheFileInsteadOfOverwritingIt)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("config.ini");
    writeFile(path, "[账号]\ncookie=old\n");
    ::chmod(path.c_str(), 0640);
    // A second name for the old file: an in-place rewrite would change what it shows.
    const std::string oldCopy = directory.file("old.ini");
    // Both names now lead to one inode. If the rewrite puts a new file under path, the second name
    // keeps the old inode and its old text.
    ASSERT_EQ(::link(path.c_str(), oldCopy.c_str()), 0);

    ASSERT_TRUE(writeIniValue(path, "账号", "cookie", "new"));

    EXPECT_EQ(contents(oldCopy), "[账号]\ncookie=old\n");
    EXPECT_EQ(contents(path), "[账号]\ncookie=new\n");
    // Private, whatever the old file's mode was: it holds the login.
    struct stat info = {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask 07777 includes the set-user-ID, set-group-ID and sticky bits, so these must be
    // clear too. The old mode 0640 is not carried over.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Nothing but the two names is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 2);
}

// A writer that cannot read the old content cannot keep its other lines, so it has to fail before
// it replaces anything.
TEST(IniFileTest, UnreadableFileIsNotReplaced)
{
    TemporaryDirectory directory;
    // A directory where the file should be cannot be read as a file; it must survive.
    const std::string path = directory.file("config.ini");
    std::filesystem::create_directory(path);
    EXPECT_FALSE(writeIniValue(path, "账号", "cookie", "new"));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // One entry, the directory itself: the failed write left no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1);
}

// The second call must report failure and not overwrite. The content and the mode stay those of
// the first call, and neither call leaves an extra entry.
TEST(AtomicFileTest, CreateLeavesAnExistingFileAlone)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("key");
    ASSERT_TRUE(createFileAtomically(path, "first", 0600));
    EXPECT_FALSE(createFileAtomically(path, "second", 0600));
    EXPECT_EQ(contents(path), "first");
    struct stat info = {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1);
}

TEST(AtomicFileTest, ReadsOnlyRegularFilesAndNeverWaits)
{
    TemporaryDirectory directory;
    ASSERT_EQ(::mkfifo(directory.file("fifo").c_str(), 0600), 0); // nobody writes: a blocking open would hang
    std::ofstream(directory.file("file")) << "bytes";
    std::filesystem::create_symlink(directory.file("fifo"), directory.file("link-to-fifo"));
    std::filesystem::create_symlink(directory.file("file"), directory.file("link-to-file"));
    // A symbolic link is judged by its target: the link to the FIFO fails like the FIFO, the link
    // to the file reads like the file.
    for (const auto& [name, bytes, problem] :
        std::vector<std::tuple<std::string, std::optional<std::string>, FileProblem>> {
            {"none", std::nullopt, FileProblem::missing},
            {"", std::nullopt, FileProblem::notRegularFile}, // the directory itself
            {"fifo", std::nullopt, FileProblem::notRegularFile},
            {"link-to-fifo", std::nullopt, FileProblem::notRegularFile},
            {"file", "bytes", FileProblem::none},
            {"link-to-file", "bytes", FileProblem::none},
        }) {
        // No row expects this starting value, so a call that forgot to set the problem, even to
        // none after a success, would fail the check.
        FileProblem found = FileProblem::unreadable;
        EXPECT_EQ(readWholeFile(directory.file(name), &found), bytes) << name;
        EXPECT_EQ(found, problem) << name;
    }
    // A FIFO in config.ini's place reads as no value and is never replaced.
    const std::string ini = directory.file("fifo");
    EXPECT_EQ(readIniValue(ini, "下载", "并发数"), "");
    // Replacing goes by rename in such writers, which would succeed on a FIFO as well; the refusal
    // must therefore come from the failed read.
    EXPECT_FALSE(writeIniValue(ini, "下载", "并发数", "4"));
    EXPECT_TRUE(std::filesystem::is_fifo(ini));
}

} // namespace
