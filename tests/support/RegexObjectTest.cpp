/*
 * Checks RegexObject through its order of use: execute() takes a pattern, a text and options, and
 * the accessors then answer from that run. Matches and groups count from 1, and positions are byte
 * offsets into the UTF-8 text. The file-name cases also hold the pattern and sanitizeFileName to
 * the same results, so a change to one must be made in the other.
 */
#include "support/RegexObject.h"

#include "support/TextRules.h"

#include <gtest/gtest.h>

namespace {

using namespace mirevan::support;

// The import's file-name pattern, character for character, and the pattern of sanitizeFileName,
// which takes the C0 and C1 control characters too.
constexpr const char* importPattern = R"(([\\\/\:\*\?\"\<\>\|]))";
constexpr const char* fileNamePattern = R"(([\\\/\:\*\?\"\<\>\|\x00-\x1F\x7F\u0080-\u009F]))";

struct NameCase
{
    const char* name;
    const char* cleaned;
};

class FileNamePatternTest : public testing::TestWithParam<NameCase>
{ };

TEST_P(FileNamePatternTest, PatternAndSanitizeAgree)
{
    RegexObject regex;
    // True means that the pattern was accepted, not that it matched: names with nothing to
    // replace, and the empty one, pass here too.
    EXPECT_TRUE(regex.execute(fileNamePattern, GetParam().name));
    EXPECT_EQ(regex.replace("-"), GetParam().cleaned);
    EXPECT_EQ(sanitizeFileName(GetParam().name), GetParam().cleaned);
}

// The full-width colon and U+00A0, just past the C1 range, must stay. Bytes that are not valid
// UTF-8 (D5, E5) stay as well, while the backslash and bar beside them are still replaced. The csi
// literal is split because the hex escape would otherwise take in the 2 that follows.
INSTANTIATE_TEST_SUITE_P(Names, FileNamePatternTest,
    testing::Values(NameCase {"第1课:导入/复习?", "第1课-导入-复习-"}, NameCase {"a\\b|c", "a-b-c"},
        NameCase {"<x>", "-x-"}, NameCase {"第1课：导入", "第1课：导入"}, NameCase {"誠實 錦繡", "誠實 錦繡"},
        NameCase {"\"引号\"*星", "-引号--星"}, NameCase {"plain name 普通", "plain name 普通"}, NameCase {"", ""},
        NameCase {"a\nb:c", "a-b-c"}, NameCase {"tab\there\x7F\r", "tab-here--"},
        NameCase {"\xD5\\\xE5|", "\xD5-\xE5-"},
        NameCase {"csi \xC2\x9B"
                  "2J \xC2\xA0",
            "csi -2J \xC2\xA0"}));

TEST(FileNamePatternTest, Accessors)
{
    EXPECT_EQ(std::string(importPattern).size(), 22u);
    RegexObject regex;
    ASSERT_TRUE(regex.execute(importPattern, "第1课:导入/复习?"));
    EXPECT_EQ(regex.getPattern(), importPattern);
    EXPECT_EQ(regex.matchCount(), 3);
    EXPECT_EQ(regex.subMatchCount(), 1);
    int position = 0;
    EXPECT_EQ(regex.getMatch(2, &position), "/");
    EXPECT_EQ(position, 14); // 第1课:导入 is 14 bytes of UTF-8
}

TEST(RegexObjectTest, RejectedPattern)
{
    // After a rejected pattern replace() gives an empty text, not the unchanged "abc"; the pattern
    // itself can still be read.
    RegexObject regex;
    EXPECT_FALSE(regex.execute("([a-", "abc"));
    EXPECT_EQ(regex.replace("-"), "");
    EXPECT_EQ(regex.matchCount(), 0);
    EXPECT_EQ(regex.getMatch(1), "");
    EXPECT_EQ(regex.subMatchCount(), 0);
    EXPECT_EQ(regex.getPattern(), "([a-");
}

TEST(RegexObjectTest, NoExpressionYet)
{
    // The accessors can be called before any execute() and then answer as empty.
    const RegexObject regex;
    EXPECT_EQ(regex.getPattern(), "");
    EXPECT_EQ(regex.replace("-"), "");
    EXPECT_EQ(regex.matchCount(), 0);
}

TEST(RegexObjectTest, QuotePlaceholder)
{
    RegexObject regex;
    // With the option on, each #引号 in the pattern becomes a double quote before matching. The
    // whole match therefore includes the quotes, and group 1 only the word.
    ASSERT_TRUE(regex.execute("#引号(\\w+)#引号", "say \"hello\" now", {.quotePlaceholder = true}));
    EXPECT_EQ(regex.getPattern(), "\"(\\w+)\"");
    EXPECT_EQ(regex.getMatch(1), "\"hello\"");
    EXPECT_EQ(regex.getSubMatch(1, 1), "hello");
    ASSERT_TRUE(regex.execute("#引号(\\w+)#引号", "say \"hello\" now")); // placeholder kept
    EXPECT_EQ(regex.matchCount(), 0);
}

TEST(RegexObjectTest, PositionsAreByteOffsets)
{
    RegexObject regex;
    int position = -1;
    ASSERT_TRUE(regex.execute("a", "aa"));
    EXPECT_EQ(regex.getMatch(2, &position), "a");
    EXPECT_EQ(position, 1);
    ASSERT_TRUE(regex.execute("a", "第a"));
    regex.getMatch(1, &position);
    EXPECT_EQ(position, 3);
    ASSERT_TRUE(regex.execute("a", "第第a"));
    regex.getMatch(1, &position);
    EXPECT_EQ(position, 6);

    // 第 takes bytes 0 to 2, so x is at 3 and group 2 at 4.
    ASSERT_TRUE(regex.execute("(x)(y)", "第xy"));
    EXPECT_EQ(regex.getSubMatch(1, 2, &position), "y");
    EXPECT_EQ(position, 4);
    EXPECT_EQ(regex.getSubMatch(1, 3, &position), ""); // no such group
    EXPECT_EQ(regex.getSubMatch(2, 1, &position), ""); // no such match

    // An optional group that did not take part is empty, found at the match.
    ASSERT_TRUE(regex.execute("b(z)?", "第ab"));
    EXPECT_EQ(regex.getSubMatch(1, 1, &position), "");
    EXPECT_EQ(position, 4);

    // The group's text is searched from the match on; where it is not found: -2.
    ASSERT_TRUE(regex.execute("(?<=(q))r", "qr", {.caseSensitive = true}));
    EXPECT_EQ(regex.getSubMatch(1, 1, &position), "q");
    EXPECT_EQ(position, -2);
}

TEST(RegexObjectTest, FlagsAndReplace)
{
    RegexObject regex;
    // Without options a run ignores case, finds every match and lets ^ match at each line start;
    // the runs below switch these off one at a time.
    ASSERT_TRUE(regex.execute("ab", "AB ab Ab"));
    EXPECT_EQ(regex.matchCount(), 3);
    EXPECT_EQ(regex.replace("$1-"), "$1- $1- $1-"); // literal

    ASSERT_TRUE(regex.execute("ab", "AB ab Ab", {.caseSensitive = true}));
    EXPECT_EQ(regex.replace("x"), "AB x Ab");

    ASSERT_TRUE(regex.execute("ab", "ab ab", {.global = false}));
    EXPECT_EQ(regex.matchCount(), 1);
    EXPECT_EQ(regex.replace("x"), "x ab");

    ASSERT_TRUE(regex.execute("^第", "第一\n第二"));
    EXPECT_EQ(regex.matchCount(), 2);
    ASSERT_TRUE(regex.execute("^第", "第一\n第二", {.multiline = false}));
    EXPECT_EQ(regex.matchCount(), 1);

    // Empty matches advance by whole characters.
    ASSERT_TRUE(regex.execute("x*", "中文"));
    EXPECT_EQ(regex.matchCount(), 3);
    EXPECT_EQ(regex.replace("-"), "-中-文-");

    // A copy keeps its own pattern and text, so the next run on the original must not change what
    // it replaces.
    const RegexObject copy = regex;
    ASSERT_TRUE(regex.execute("z", "zz"));
    EXPECT_EQ(copy.replace("+"), "+中+文+");
}

} // namespace
