/*
 * Checks UTF-8 validation, replacement of bad bytes by U+FFFD, GBK conversion and the cut at a
 * zero byte, with inputs written as byte escapes.
 */
#include "support/TextEncoding.h"

#include <gtest/gtest.h>

namespace {

using namespace mirevan::support;

TEST(TextEncodingTest, Utf8Validity)
{
    EXPECT_TRUE(isValidUtf8("plain 中文 \xF0\x9F\x8E\xAC"));
    EXPECT_TRUE(isValidUtf8(""));
    // In order: two overlong forms, a surrogate, a value above U+10FFFF, a cut character, a lone
    // continuation byte and GBK text.
    for (const char* invalid :
        {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80", "\xD6\xD0\xCE\xC4"}) {
        EXPECT_FALSE(isValidUtf8(invalid)) << testing::PrintToString(invalid);
    }
}

TEST(TextEncodingTest, Utf8WithReplacement)
{
    EXPECT_EQ(utf8WithReplacement("a\xFF"
                                  "b中"),
        "a\xEF\xBF\xBD"
        "b中");
    // Each byte of the cut character gets its own replacement.
    EXPECT_EQ(utf8WithReplacement("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextEncodingTest, GbkToUtf8)
{
    EXPECT_EQ(gbkToUtf8("\xD6\xD0\xCE\xC4 abc"), "中文 abc");
    EXPECT_EQ(gbkToUtf8("\xA1\xA1"), "\xE3\x80\x80"); // the ideographic space
    EXPECT_EQ(gbkToUtf8("a\xFF"
                        "b"),
        "a\xEF\xBF\xBD"
        "b");
    EXPECT_EQ(gbkToUtf8("\xD6"), "\xEF\xBF\xBD"); // a cut character
    // The bytes pair up into 5000 characters of three UTF-8 bytes each.
    EXPECT_EQ(gbkToUtf8(std::string(10000, '\xD6')).size(), 5000u * 3); // beyond one output buffer
}

TEST(TextEncodingTest, TextEndsAtTheFirstZeroByte)
{
    // The explicit length keeps the zero byte inside the view.
    EXPECT_EQ(untilZeroByte(std::string_view("ab\0cd", 5)), "ab");
    EXPECT_EQ(untilZeroByte("abc"), "abc");
}

} // namespace
