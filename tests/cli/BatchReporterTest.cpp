/*
 * Feeds a BatchReporter the events of a batch by hand and compares the text it writes to a string
 * stream. The same calls are tried in three output modes: live redraws a terminal line in place,
 * lines prints a line for a finished lesson, and json writes one object a line. No conversion
 * runs; outcomes and figures are literals, so much of the output can be expected to the letter.
 * Lesson indexes passed in count from 0, the printed numbers from 1.
 */
#include "cli/BatchReporter.h"

#include "cli/JsonLine.h"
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
        // Steps over the marker's four characters: "\r", the escape character, "[" and "K".
        at += 4;
        // The text runs to the next "\r" or newline. Where neither follows, npos - at is still
        // more than what is left, so substr takes the rest.
        lines.push_back(output.substr(at, output.find_first_of("\r\n", at) - at));
    }
    return lines;
}

TEST(BatchReporterTest, LiveLinesStayWithinTheTerminal)
{
    std::ostringstream out;
    // The 40 is the terminal's width. In the first redraw "[1/1] " takes 6 columns, the kept part
    // of the name 31 and the ellipsis 1, which makes 38; one more wide character would make 40.
    cli::BatchReporter reporter({"第一课 一个很长很长很长很长的课程名称"}, out, cli::OutputMode::live,
        cli::Wording(cli::Language::chinese), 40);
    reporter.onUpdate(0, {.status = ConversionStatus::converting});
    // An update sets only what changed and the reporter keeps the rest: the redraw for the
    // progress below still shows this duration.
    reporter.onUpdate(0, {.duration = "00:00:03.00"});
    reporter.onUpdate(0, {.progress = "45.6%"});
    reporter.onJobFinished(0, {.status = ConversionStatus::completed});
    // Wide characters take two columns: each line redrawn is at most 39 columns, the name cut to
    // fit; the final line is whole.
    EXPECT_EQ(redraws(out.str()),
        (std::vector<std::string> {
            "[1/1] 第一课 一个很长很长很长很长的课…", // 38 columns
            "[1/1] 第一课 一个很长很长…  00:00:03.00", // 39
            "[1/1] 第一课 一个…  00:00:03.00  45.6%", // 38
            "[1/1] 第一课 一个很长很长很长很长的课程名称  00:00:03.00  转码完成",
        }));
    // The newline closes the redrawn line, so the finished lesson stays on the screen when
    // something else is drawn.
    EXPECT_TRUE(out.str().ends_with("转码完成\n"));
}

TEST(BatchReporterTest, SummaryNamesWhatDidNotCompleteAndWhy)
{
    using convert::BatchCause;
    // The fifth outcome is left at its defaults and counts as not started. The sixth is not
    // included in the batch, so it is neither counted nor listed, though the total in "[1/6]"
    // still has it.
    const convert::BatchResult result {
        .outcomes = {{.status = ConversionStatus::completed}, {.status = ConversionStatus::alreadyComplete},
            {.status = ConversionStatus::segmentsMissing, .reason = {"[hls] Failed to open segment 2 of playlist 0"}},
            {.status = ConversionStatus::stopped, .cause = BatchCause::stopped}, {}, {.included = false}},
        .logPath = "/run/logs/20261216-093512.log",
        .stopped = true,
    };
    std::ostringstream out;
    cli::BatchReporter reporter(
        {"一", "二", "三", "四", "五", "六"}, out, cli::OutputMode::lines, cli::Wording(cli::Language::chinese));
    // Only the first four lessons came to an end; the other two are known to the reporter from the
    // result alone.
    for (size_t i = 0; i < 4; ++i)
        reporter.onJobFinished(i, result.outcomes[i]);
    // 1 because lessons were left uncompleted; a batch whose lessons are all completed or already
    // complete gives 0.
    EXPECT_EQ(reporter.summarize(result), 1);
    // The third lesson shows its own reason. The fourth has none, so the line below it is worded
    // from its cause.
    EXPECT_EQ(out.str(),
        "[1/6] 一  转码完成\n"
        "[2/6] 二  已完成\n"
        "[3/6] 三  片段缺失\n"
        "[4/6] 四  已停止\n"
        "批量转码已结束\n"
        "转换 1，已完成跳过 1，片段缺失 1，失败 0，已停止 1，未开始 1\n"
        "已中断，以下课程未完成：\n"
        "  [3] 三  片段缺失\n"
        "      [hls] Failed to open segment 2 of playlist 0\n"
        "  [4] 四  已停止\n"
        "      已停止下载\n"
        "  [5] 五  未开始\n"
        "日志：/run/logs/20261216-093512.log\n");
}

TEST(BatchReporterTest, ALogThatCouldNotBeWrittenIsSaidOnceAndPrintably)
{
    const convert::BatchResult result {.outcomes = {{.status = ConversionStatus::completed}},
        .logProblem = "/home/u/.local/state/mirevan/\x1b[2Jlogs: a link, not a directory"};
    std::ostringstream out;
    cli::BatchReporter reporter({"一"}, out, cli::OutputMode::lines, cli::Wording(cli::Language::english));
    reporter.summarize(result);
    // The escape character of the path is printed as the four characters \x1b, so the terminal
    // shows it and does not clear the screen.
    EXPECT_TRUE(out.str().ends_with("No log: /home/u/.local/state/mirevan/\\x1b[2Jlogs: a link, not a directory\n"))
        << out.str();
}

TEST(BatchReporterTest, AFullDiskIsSaidWithItsFolderAndWhatIsLeft)
{
    // A write that failed for want of space, and the check before a lesson, with its figures.
    for (const std::uint64_t needed : {std::uint64_t {0}, std::uint64_t {64} << 20}) {
        // 3u << 19 is 1572864 bytes, 1.5 times 1 << 20, and 64 << 20 gives 64.0: "MB" here means
        // 1024 x 1024 bytes, with one decimal. A `needed` of 0 stands for the failed write and
        // selects the wording without a second figure.
        const convert::BatchResult result {
            .outcomes = {{.status = ConversionStatus::completed},
                {.status = ConversionStatus::failed, .cause = convert::BatchCause::diskFull}, {}},
            .diskFull = convert::DiskFull {"/media/u/课程/", 3u << 19, needed}};
        // The figures as they are: 1.5 MiB is not "1 MiB"; a small disk is not called full.
        const std::string english = needed == 0
            ? "The disk is full: /media/u/课程/, 1.5 MB free\n"
            : "Not enough disk space: /media/u/课程/, 1.5 MB free, less than the 64.0 MB a lesson needs to start\n";
        const std::string chinese = needed == 0
            ? "磁盘空间不足：/media/u/课程/，剩余 1.5 MB\n"
            : "磁盘空间不足：/media/u/课程/，剩余 1.5 MB，少于开始一节所需的 64.0 MB\n";
        for (const auto& [language, line] : std::vector<std::pair<cli::Language, std::string>> {
                 {cli::Language::english, english}, {cli::Language::chinese, chinese}}) {
            std::ostringstream out;
            cli::BatchReporter reporter({"一", "二", "三"}, out, cli::OutputMode::lines, cli::Wording(language));
            EXPECT_EQ(reporter.summarize(result), 1);
            EXPECT_NE(out.str().find(line), std::string::npos) << out.str();
        }
    }
}

TEST(BatchReporterTest, ALessonUnderANumberedNameIsSaidWithItsFileAndWhy)
{
    // Two kinds of name clash around a lesson without one, which must not appear in the list of
    // numbered names.
    const convert::BatchResult result {.outcomes = {{.status = ConversionStatus::completed,
                                                        .outputPath = "/v/第1课 (2).MP4",
                                                        .nameClash = convert::NameClash::anotherLesson},
                                           {.status = ConversionStatus::alreadyComplete, .outputPath = "/v/第2课.MP4"},
                                           {.status = ConversionStatus::completed,
                                               .outputPath = "/v/第3课 (2).MP4",
                                               .nameClash = convert::NameClash::notOurs}}};
    std::ostringstream out;
    cli::BatchReporter reporter(
        {"第1课", "第2课", "第3课"}, out, cli::OutputMode::lines, cli::Wording(cli::Language::english));
    // A numbered name is worth telling but is no failure, so the result is still 0.
    EXPECT_EQ(reporter.summarize(result), 0);
    // The list keeps the lessons' own numbers, 1 and 3, and names the file without its folder.
    EXPECT_NE(out.str().find("Saved under a numbered name:\n"
                             "  [1] 第1课  第1课 (2).MP4  (a file of that name is another lesson's)\n"
                             "  [3] 第3课  第3课 (2).MP4  (a file of that name was not made by Mirevan; it is kept)\n"),
        std::string::npos)
        << out.str();
}

TEST(BatchReporterTest, JsonCarriesTheReasonAndARetry)
{
    std::ostringstream out;
    cli::BatchReporter reporter({"一"}, out, cli::OutputMode::json, cli::Wording(cli::Language::english));
    // The first attempt fails and announces a retry. No onUpdate is sent for either attempt, so
    // the reporter itself has to write the lesson-started event before each finish.
    reporter.onJobFinished(0,
        {.status = ConversionStatus::failed,
            .cause = convert::BatchCause::transcoderSilent,
            .reason = {"Connection timed out"},
            .attempts = 1,
            .retryFollows = true});
    reporter.onJobFinished(0, {.status = ConversionStatus::completed, .attempts = 2});
    std::istringstream lines(out.str());
    std::vector<cli::Json> events;
    for (std::string line; std::getline(lines, line);)
        events.push_back(cli::Json::parse(line));
    ASSERT_EQ(events.size(), 4u); // each attempt starts and finishes
    EXPECT_EQ(events[0]["event"], "lesson-started");
    EXPECT_EQ(events[1]["status"], "failed");
    EXPECT_EQ(events[1]["cause"], "transcoder-silent");
    EXPECT_EQ(events[1]["reason"], cli::Json::array({"Connection timed out"}));
    EXPECT_EQ(events[1]["retryFollows"], true);
    EXPECT_EQ(events[2]["event"], "lesson-started");
    EXPECT_EQ(events[3]["status"], "completed");
    EXPECT_EQ(events[3]["attempt"], 2);
    // With no reason the key is still there, holding an empty array, so a reader need not test for
    // it.
    EXPECT_EQ(events[3]["reason"], cli::Json::array());
}

TEST(BatchReporterTest, JsonEventsCarryTheSchemaAndPercentsUpToAHundred)
{
    std::ostringstream out;
    cli::BatchReporter reporter({"一"}, out, cli::OutputMode::json, cli::Wording(cli::Language::english));
    reporter.onUpdate(0, {.duration = "00:00:04.00"});
    // The transcoder's time a frame past the playlist's duration.
    for (const char* progress : {"45.6%", "100.02%"})
        reporter.onUpdate(0, {.progress = progress});
    reporter.onJobFinished(0, {.status = ConversionStatus::completed, .attempts = 1});
    std::istringstream lines(out.str());
    std::vector<double> percents;
    for (std::string line; std::getline(lines, line);) {
        const cli::Json event = cli::Json::parse(line);
        // Checked on the raw text, because the order of the keys is part of the promise: event,
        // then schema, then the rest.
        EXPECT_TRUE(line.starts_with(R"({"event":")" + event["event"].get<std::string>() + R"(","schema":1,)")) << line;
        if (event["event"] == "progress")
            percents.push_back(event["percent"]);
    }
    EXPECT_EQ(percents, (std::vector<double> {45.6, 100}));
}

TEST(BatchReporterTest, TheLiveLineNeverPassesAHundredPercent)
{
    std::ostringstream out;
    cli::BatchReporter reporter({"一"}, out, cli::OutputMode::live, cli::Wording(cli::Language::english), 80);
    reporter.onUpdate(0, {.duration = "00:00:30.00"});
    reporter.onUpdate(0, {.progress = "100.07%"});
    // Takes what follows the last clearing of the line; the marker searched for has three
    // characters. 80 columns are enough for nothing to be cut.
    const std::string drawn = out.str().substr(out.str().rfind("\x1b[K") + 3);
    EXPECT_TRUE(drawn.starts_with("[1/1] 一  00:00:30.00  100%")) << drawn;
}

TEST(BatchReporterTest, OnlyJsonTellsOfTheTransfersCount)
{
    // One change of each kind: more transfers, fewer, and a server's refusal, which has a status
    // and no throughput.
    const std::vector<hls::TransferChange> changes {
        {.host = "https://cdn.example:443",
            .from = 8,
            .to = 16,
            .reason = hls::TransferChange::Reason::more,
            .throughput = 12.4e6},
        {.host = "https://cdn.example:443",
            .from = 16,
            .to = 8,
            .reason = hls::TransferChange::Reason::fewer,
            .throughput = 12.6e6,
            .compared = 12.4e6},
        {.host = "https://cdn.example:443",
            .from = 7,
            .to = 6,
            .reason = hls::TransferChange::Reason::refused,
            .status = 503},
    };
    for (const cli::OutputMode mode : {cli::OutputMode::live, cli::OutputMode::lines}) {
        std::ostringstream out;
        cli::BatchReporter reporter({"一"}, out, mode, cli::Wording(cli::Language::english));
        for (const auto& change : changes)
            reporter.onTransfers(change);
        EXPECT_EQ(out.str(), "");
    }
    std::ostringstream out;
    cli::BatchReporter reporter({"一"}, out, cli::OutputMode::json, cli::Wording(cli::Language::english));
    for (const auto& change : changes)
        reporter.onTransfers(change);
    std::istringstream lines(out.str());
    std::vector<std::string> events;
    for (std::string line; std::getline(lines, line);)
        events.push_back(line);
    // `to` is written as count and `from` as was. Throughput comes as a whole number and is left
    // out where there is none; `compared` is not written at all.
    EXPECT_EQ(events,
        (std::vector<std::string> {
            R"({"event":"transfers","schema":1,"host":"https://cdn.example:443","count":16,"was":8,"reason":"more","throughput":12400000})",
            R"({"event":"transfers","schema":1,"host":"https://cdn.example:443","count":8,"was":16,"reason":"fewer","throughput":12600000})",
            R"({"event":"transfers","schema":1,"host":"https://cdn.example:443","count":6,"was":7,"reason":"refused","status":503})",
        }));
}

} // namespace
