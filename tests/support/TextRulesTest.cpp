/*
 * Checks the text helpers: cutting a text at exact markers, and writing time spans and byte counts
 * for display. A marker that is missing gives an empty text, never the whole input.
 */
#include "support/TextRules.h"

#include <gtest/gtest.h>

namespace {

using namespace mirevan::support;

TEST(TextRulesTest, SearchesForExactBytes)
{
    EXPECT_EQ(textBetween("a Duration: 00:01, x", "Duration: ", ","), "00:01");
    EXPECT_EQ(textBetween("ab", "a", "b"), "");
    EXPECT_EQ(textBetween("a,b", "x", ","), "");
    // The end marker is searched only after the start marker, so the earlier comma does not count.
    EXPECT_EQ(textBetween(",a:b", ":", ","), "");
    EXPECT_EQ(textBefore("00:01, start", ","), "00:01");
    EXPECT_EQ(textBefore(",x", ","), "");
    EXPECT_EQ(textBefore("x", ","), "");
    EXPECT_EQ(textAfterLast("a: b: c", ": "), "c");
    EXPECT_EQ(textAfterLast("abc", ": "), "");
}

TEST(TextRulesTest, ClockTextShowsHoursOnlyFromAnHourOn)
{
    using std::chrono::seconds;
    for (const auto& [span, text] : std::vector<std::pair<seconds, std::string>> {
             {seconds(0), "0:00"}, {seconds(245), "4:05"}, {seconds(3599), "59:59"}, {seconds(3723), "1:02:03"}})
        EXPECT_EQ(clockText(span), text);
}

TEST(TextRulesTest, ByteSizesTakeTheUnitTheirRoundedFigureFits)
{
    // The unit is chosen after rounding: 1023.6 would round to 1024 B and so becomes 1.0 KB. TB is
    // not left even above 1024.
    for (const auto& [bytes, text] : std::vector<std::pair<double, std::string>> {{0, "0 B"}, {1023, "1023 B"},
             {1023.6, "1.0 KB"}, {1024, "1.0 KB"}, {3.2 * 1024 * 1024, "3.2 MB"}, {1024 * 1024 - 10, "1.0 MB"},
             {1.5 * (1 << 30), "1.5 GB"}, {5e15, "4547.5 TB"}})
        EXPECT_EQ(byteSizeText(bytes), text) << bytes;
}

} // namespace
