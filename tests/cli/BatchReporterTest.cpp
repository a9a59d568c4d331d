#include "cli/BatchReporter.h"

#include "convert/ConversionStatus.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace mirevan;
using convert::ConversionStatus;

// The screen lines of a live output: each redraw starts with "\r" and clears the line.
std::vector<std::string> redraws(const std::string& output)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = output.find("\r\x1b[K", at)) != std::string::npos) {
        at += 4;
        lines.push_back(output.substr(at, output.find_first_of("\r\n", at) - at));
    }
    return lines;
}

TEST(BatchReporterTest, LiveLinesStayWithinTheTerminal)
{
    std::ostringstream out;
    cli::BatchReporter reporter({"第一课 一个很长很长很长很长的课程名称"}, out, cli::OutputMode::live,
        cli::Wording(cli::Language::chinese), 40);
    reporter.onUpdate(0, {.status = ConversionStatus::converting});
    reporter.onUpdate(0, {.duration = "00:00:03.00"});
    reporter.onUpdate(0, {.progress = "45.6%"});
    reporter.onJobFinished(0, ConversionStatus::completed);
    // Wide characters take two columns: each line redrawn is at most 39 columns, the name cut to
    // fit; the final line is whole.
    EXPECT_EQ(redraws(out.str()),
        (std::vector<std::string> {
            "[1/1] 第一课 一个很长很长很长很长的课…", // 38 columns
            "[1/1] 第一课 一个很长很长…  00:00:03.00", // 39
            "[1/1] 第一课 一个…  00:00:03.00  45.6%", // 38
            "[1/1] 第一课 一个很长很长很长很长的课程名称  00:00:03.00  转码完成",
        }));
    EXPECT_TRUE(out.str().ends_with("转码完成\n"));
}

TEST(BatchReporterTest, SummaryNamesWhatDidNotComplete)
{
    std::ostringstream out;
    cli::BatchReporter reporter(
        {"一", "二", "三", "四"}, out, cli::OutputMode::lines, cli::Wording(cli::Language::chinese));
    reporter.onJobFinished(0, ConversionStatus::completed);
    reporter.onJobFinished(1, ConversionStatus::segmentsMissing);
    reporter.onJobFinished(2, ConversionStatus::badAddress);
    EXPECT_EQ(reporter.summarize({ConversionStatus::completed, ConversionStatus::segmentsMissing,
                                     ConversionStatus::badAddress, ConversionStatus::none},
                  true),
        1);
    EXPECT_EQ(out.str(),
        "[1/4] 一  转码完成\n"
        "[2/4] 二  片段缺失\n"
        "[3/4] 三  地址错误\n"
        "完成 1，片段缺失 1，失败 1，未开始 1\n"
        "已中断，以下课程未完成：\n"
        "  [2] 二  片段缺失\n"
        "  [3] 三  地址错误\n"
        "  [4] 四  未开始\n");
}

} // namespace
