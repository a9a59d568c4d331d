#include "convert/TranscoderOutputParser.h"

#include "support/AtomicFile.h"

#include <gtest/gtest.h>

namespace {

using namespace mirevan::convert;
using mirevan::support::readWholeFile;

// A lesson's row as the updates leave it: duration, progress and status word.
struct Fixture
{
    void feed(std::string_view text) { parser.parseChunk(text); }
    void finish(std::optional<int> exitStatus, bool madeOutput = true) { parser.finish(exitStatus, madeOutput); }
    std::vector<std::string> shown() const { return {duration, progress, std::string(statusText(status))}; }

    std::string duration;
    std::string progress;
    ConversionStatus status = ConversionStatus::none;
    TranscoderOutputParser parser {[this](const ConversionUpdate& update) {
        duration = update.duration.value_or(duration);
        progress = update.progress.value_or(progress);
        status = update.status.value_or(status);
    }};
};

struct TranscriptCase
{
    const char* name;
    int exitStatus;
    std::vector<std::string> cells; // duration, progress, status at the end
};

class TranscriptTest : public testing::TestWithParam<TranscriptCase>
{ };

// The output of this machine's ffmpeg, cut into chunks of every size: the end state must not
// depend on where the chunks were cut.
TEST_P(TranscriptTest, EndStateDoesNotDependOnChunking)
{
    const std::string transcript
        = readWholeFile(std::string(MIREVAN_TRANSCRIPTS) + "/" + GetParam().name + ".txt").value_or("");
    ASSERT_FALSE(transcript.empty());
    for (size_t size = 1; size <= transcript.size(); ++size) {
        Fixture fixture;
        for (size_t at = 0; at < transcript.size(); at += size)
            fixture.feed(std::string_view(transcript).substr(at, size));
        fixture.finish(GetParam().exitStatus);
        ASSERT_EQ(fixture.shown(), GetParam().cells) << "chunks of " << size << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Transcripts, TranscriptTest,
    testing::Values(TranscriptCase {"success", 0, {"00:00:04.00", "100%", "转码完成"}},
        TranscriptCase {"notfound", 1, {"", "", "数据无效"}}, TranscriptCase {"unauthorized", 1, {"", "", "授权失败"}},
        TranscriptCase {"unresolvable", 1, {"", "", "数据无效"}}, TranscriptCase {"nofile", 1, {"", "", "地址错误"}},
        TranscriptCase {"notmedia", 1, {"", "", "数据无效"}},
        TranscriptCase {"holes", 0, {"00:00:04.00", "100%", "片段缺失"}},
        // A full disk: ffmpeg says so, prints its summary and still exits with 0.
        TranscriptCase {"diskfull", 0, {"00:00:04.00", "101%", "转码失败"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranscoderOutputTest, LinesNotChunks)
{
    Fixture fixture;
    // Banner and duration in one chunk: both count.
    fixture.feed("ffmpeg version 5.1 Copyright (c) 2000-2016 the FFmpeg developers\n"
                 "  Duration: 00:45:12.34, start: 1.400000, bitrate: 0 kb/s\n");
    EXPECT_EQ(fixture.shown(), (std::vector<std::string> {"00:45:12.34", "", "正在转码"}));
    EXPECT_EQ(fixture.parser.durationText(), "00:45:12.34");

    // A duration cut anywhere is joined, never padded with invented digits.
    Fixture cut;
    cut.feed("  Duration: 00:45:12.3");
    cut.feed("4, start: 1.400000, bitrate: 0 kb/s\n");
    EXPECT_EQ(cut.shown()[0], "00:45:12.34");

    fixture.feed("frame=  100 fps=0.0 q=-1.0 size=     512kB time=00:00:27.12 bitrate= 154.6kbits/s\r");
    EXPECT_EQ(fixture.shown()[1], "1%");
    fixture.feed("frame= 4000 fps=0.0 q=-1.0 size=       0kB time=00:20:36.");
    fixture.feed("00 bitrate=   0.0kbits/s speed= 900x\r[hls @ 0x1] Opening 'x.ts' for reading\n");
    EXPECT_EQ(fixture.shown()[1], "45.57%");

    // A summary line split between chunks still completes the row.
    fixture.feed("video:51234kB audio:4321kB subtitle:0kB other str");
    fixture.feed("eams:0kB global headers:0kB muxing overhead: 0.123%\n");
    EXPECT_EQ(fixture.shown(), (std::vector<std::string> {"00:45:12.34", "100%", "转码完成"}));
    EXPECT_EQ(fixture.parser.durationText(), "");
}

TEST(TranscoderOutputTest, StatusMarkers)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ffmpeg version 7.1 Copyright (c) 2000-2026 the FFmpeg developers", "正在转码"},
        {"ffmpeg version n Copyright (c) 2000-20 the FFmpeg developers", ""},
        {"x: Server returned 401 Unauthorized (authorization failed)", "授权失败"},
        {"x: The name does not resolve for the supplied parameters", "数据无效"},
        {"[tcp @ 0x1] Failed to resolve hostname a.invalid: Temporary failure in name resolution", "数据无效"},
        {"x: Invalid data found when processing input", "数据无效"},
        {"[http @ 0x1] HTTP error 404 Not Found", "数据无效"},
        {"x: Server returned 404 Not Found", "数据无效"},
        {"[http @ 0x1] HTTP error 404 File not found", ""},
        {"/x.m3u8: No such file or directory", "地址错误"},
    };
    for (const auto& [line, status] : cases) {
        Fixture fixture;
        fixture.feed(std::string(line) + "\n");
        EXPECT_EQ(fixture.shown()[2], status) << line;
    }

    // An error after the banner replaces it; later progress still shows.
    Fixture fixture;
    fixture.feed("ffmpeg version 5.1 Copyright (c) 2000-2016 the FFmpeg developers\n");
    fixture.feed("  Duration: 00:45:12.34, start: 1.400000, bitrate: 0 kb/s\n");
    fixture.feed("[http @ 0x1] HTTP error 404 Not Found\n");
    fixture.feed("frame=  100 fps=0.0 q=-1.0 size=     512kB time=00:00:27.12 bitrate= 154.6kbits/s\r");
    EXPECT_EQ(fixture.shown(), (std::vector<std::string> {"00:45:12.34", "1%", "数据无效"}));
}

TEST(TranscoderOutputTest, WriteErrorsAreFailures)
{
    for (const char* error : {"Error writing trailer of /out/x.MP4: Input/output error",
             "[mp4 @ 0x1] Error writing packet: No space left on device",
             "av_interleaved_write_frame(): Error writing"}) {
        Fixture fixture;
        fixture.feed("  Duration: 00:00:04.00, start: 1.400000, bitrate: 0 kb/s\n");
        fixture.feed(std::string(error) + "\n");
        fixture.feed("video:1kB audio:1kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 1%\n");
        EXPECT_EQ(fixture.shown()[2], "转码失败") << error;
        fixture.finish(0);
        EXPECT_EQ(fixture.shown()[2], "转码失败") << error;
    }
}

TEST(TranscoderOutputTest, OnlyTheTranscodersOwnWordsOnItsOutputAreAWriteFailure)
{
    // A server's reason phrase is passed on in the transcoder's lines: it says nothing of the
    // disk the output is written to.
    const struct
    {
        const char* line;
        bool writeFailed;
        bool outOfSpace;
    } cases[] {
        {"Error writing trailer of /out/.mirevan-partial-aB3dE9.MP4: No space left on device", true, true},
        {"Error closing file /out/x.MP4: No space left on device", true, true},
        {"av_interleaved_write_frame(): No space left on device", true, true},
        {"[mp4 @ 0x55d0c8a3b2c0] Error writing packet: Input/output error", true, false},
        {"Error writing trailer of /out/x.MP4: Input/output error", true, false},
        {"[http @ 0x55d0c8a3b2c0] HTTP error 404 No space left on device", false, false},
        {"http://cdn/x.m3u8: Server returned 404 No space left on device", false, false},
        {"[hls @ 0x1] Failed to open segment 3 of playlist 0: No space left on device", false, false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(isOutputWriteError(test.line), test.writeFailed) << test.line;
        Fixture fixture;
        fixture.feed(std::string(test.line) + "\n");
        EXPECT_EQ(fixture.parser.outOfSpace(), test.outOfSpace) << test.line;
    }
}

TEST(TranscoderOutputTest, TellsHowLongTheInputIsHowFarTheOutputGotAndWhatCameCorrupt)
{
    // The transcript of a lesson that lost a segment: a 404 for it, and its neighbour's packets
    // reported corrupt.
    Fixture fixture;
    fixture.feed(readWholeFile(std::string(MIREVAN_TRANSCRIPTS) + "/holes.txt").value_or(""));
    fixture.finish(0);
    EXPECT_EQ(fixture.parser.inputSeconds(), 4.0);
    EXPECT_NEAR(fixture.parser.outputSeconds().value_or(0), 4.04, 1e-9);
    EXPECT_EQ(fixture.parser.corruptPackets(), 1u);
    // An audio lesson's progress has no frame count; a run that never got going tells no time.
    Fixture audio;
    audio.feed("size=     512kB time=00:01:02.50 bitrate= 154.6kbits/s speed=10x\r");
    EXPECT_EQ(audio.parser.outputSeconds(), 62.5);
    Fixture none;
    none.feed("frame=    0 fps=0.0 q=0.0 size=       0kB time=N/A bitrate=N/A speed=N/A\r");
    EXPECT_FALSE(none.parser.outputSeconds());
    EXPECT_FALSE(none.parser.inputSeconds());
}

TEST(TranscoderOutputTest, AnEndlessLineIsReadOnceAndKeptShort)
{
    // 8 MB without a line end, in the runner's chunks: each byte is searched once, and what
    // follows the line is read as ever.
    Fixture fixture;
    const std::string chunk(1023, 'x');
    for (int i = 0; i < 8000; ++i)
        fixture.feed(chunk);
    fixture.feed("\n  Duration: 00:00:04.00, start: 1.400000, bitrate: 0 kb/s\n");
    EXPECT_EQ(fixture.shown()[0], "00:00:04.00");
}

TEST(TranscoderOutputTest, NoPercentageWithoutADuration)
{
    for (const char* duration : {"N/A", "00:00:00.00", ""}) {
        Fixture fixture;
        fixture.feed(std::string("  Duration: ") + duration + ", start: 0.000000, bitrate: N/A\n");
        fixture.feed("frame=   50 fps=0.0 q=-1.0 size=       0kB time=00:00:05.00 bitrate=   0.0kbits/s\r");
        EXPECT_EQ(fixture.shown()[1], "") << duration;
    }
}

TEST(TranscoderOutputTest, TheEndOfTheRunDecides)
{
    // The status a run has reached, from the lines that lead to it, and how the end leaves it.
    const struct
    {
        const char* output;
        std::optional<int> exitStatus;
        const char* after;
    } cases[] = {
        {"ffmpeg version 5.1 Copyright (c) 2000-2016 the FFmpeg developers\n", 0, "转码失败"},
        {"", 0, "转码失败"},
        // Stopped by SIGTERM: a shorter file and a summary.
        {"video:1kB audio:1kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 1%\n", 255,
            "转码失败"},
        {"video:1kB audio:1kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 1%\n", 0, "转码完成"},
        {"Failed to open segment 2 of playlist 0\n"
         "video:1kB audio:1kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 1%\n",
            0, "片段缺失"},
        {"[http @ 0x1] HTTP error 404 Not Found\n", 1, "数据无效"},
        {"/x.m3u8: No such file or directory\n", 0, "地址错误"},
        {"ffmpeg version 5.1 Copyright (c) 2000-2016 the FFmpeg developers\n", 1, "转码失败"},
        {"", std::nullopt, "转码失败"},
    };
    for (const auto& c : cases) {
        Fixture fixture;
        fixture.feed(c.output);
        fixture.finish(c.exitStatus);
        EXPECT_EQ(fixture.shown()[2], c.after) << c.output << " / " << c.exitStatus.value_or(-1);
    }

    // A run that left no output converted nothing, whatever it printed.
    Fixture empty;
    empty.feed("video:1kB audio:1kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 1%\n");
    empty.finish(0, false);
    EXPECT_EQ(empty.shown()[2], "转码失败");

    // The last line need not end with a line end.
    Fixture fixture;
    fixture.feed("video:1kB audio:1kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 1%");
    fixture.finish(0);
    EXPECT_EQ(fixture.shown()[2], "转码完成");
    EXPECT_EQ(fixture.parser.status(), ConversionStatus::completed);
}

TEST(TranscoderOutputTest, ProgressPercent)
{
    EXPECT_EQ(progressPercent("00:45:12.34", "00:00:27.12"), "1%");
    EXPECT_EQ(progressPercent("00:45:12.34", "00:00:10.00"), "0.37%");
    EXPECT_EQ(progressPercent("00:10:00.00", "00:04:33.60"), "45.6%");
    EXPECT_EQ(progressPercent("00:00:04.00", "00:00:04.00"), "100%");
    EXPECT_EQ(progressPercent("00:00:04.00", "00:00:04.04"), "101%");
}

} // namespace
