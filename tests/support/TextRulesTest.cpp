#include "support/TextRules.h"

#include <gtest/gtest.h>

namespace {

using namespace mirevan::support;

TEST(TextRulesTest, SearchesForExactBytes)
{
    EXPECT_EQ(textBetween("a Duration: 00:01, x", "Duration: ", ","), "00:01");
    EXPECT_EQ(textBetween("ab", "a", "b"), "");
    EXPECT_EQ(textBetween("a,b", "x", ","), "");
    EXPECT_EQ(textBetween(",a:b", ":", ","), "");
    EXPECT_EQ(textBefore("00:01, start", ","), "00:01");
    EXPECT_EQ(textBefore(",x", ","), "");
    EXPECT_EQ(textBefore("x", ","), "");
    EXPECT_EQ(textAfterLast("a: b: c", ": "), "c");
    EXPECT_EQ(textAfterLast("abc", ": "), "");
}

} // namespace
