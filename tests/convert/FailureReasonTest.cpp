/*
 * Checks how a failed conversion is judged and reported from what the transcoder printed. mayPass
 * takes the status, the batch's own cause and the lines, and says whether another attempt could
 * succeed; isReasonLine picks the lines that tell of a failure from the rest of the output, and
 * tidyReasonLine strips them for display. All three work on plain values, so the tests are tables
 * of sample output and run no program.
 */
#include "convert/FailureReason.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using namespace mirevan::convert;

// Some causes settle the matter without any lines: a silent transcoder or segments cut short are
// tried again, a stop or a missing temporary file is not, even when a stopped run's last line is a
// connection reset. Otherwise the lines decide: refused, reset, timed out and 5XX may pass, 403,
// 404 and an unknown host do not. With no telling line a lost segment is tried again, but
// "Conversion failed!" alone is not.
TEST(FailureReasonTest, OnlyWhatMayPassIsTriedAgain)
{
    // The transcoder's words decide, not the status word: a temporary DNS failure reads "数据无效".
    const std::vector<std::tuple<const char*, ConversionStatus, BatchCause, std::vector<std::string>, bool>> cases {
        {"silent", ConversionStatus::failed, BatchCause::transcoderSilent, {}, true},
        {"cut short", ConversionStatus::segmentsMissing, BatchCause::segmentsCutShort, {}, true},
        {"segment 404", ConversionStatus::segmentsMissing, BatchCause::none,
            {"http://h/seg2.ts: Server returned 404 Not Found", "[hls] Failed to open segment 2 of playlist 0"}, false},
        {"segment 403", ConversionStatus::segmentsMissing, BatchCause::completeFileKept,
            {"[http] HTTP error 403 Forbidden", "[hls] Failed to open segment 2 of playlist 0"}, false},
        {"segment 503", ConversionStatus::segmentsMissing, BatchCause::completeFileKept,
            {"http://h/seg2.ts: Server returned 5XX Server Error reply", "[hls] Failed to open segment 2"}, true},
        {"segment lost without a word", ConversionStatus::segmentsMissing, BatchCause::none,
            {"[hls] Failed to open segment 2 of playlist 0"}, true},
        {"refused", ConversionStatus::failed, BatchCause::none,
            {"[tcp] Connection to tcp://127.0.0.1:1 failed: Connection refused"}, true},
        {"reset", ConversionStatus::failed, BatchCause::none, {"http://h/a.m3u8: Connection reset by peer"}, true},
        {"time-out", ConversionStatus::failed, BatchCause::none, {"http://h/a.m3u8: Connection timed out"}, true},
        {"DNS for now", ConversionStatus::invalidData, BatchCause::none,
            {"Failed to resolve hostname h: Temporary failure in name resolution"}, true},
        {"5xx", ConversionStatus::failed, BatchCause::none, {"http://h/a.m3u8: Server returned 5XX Server Error reply"},
            true},
        {"404", ConversionStatus::invalidData, BatchCause::none,
            {"[http] HTTP error 404 Not Found", "http://h/a.m3u8: Server returned 404 Not Found"}, false},
        {"403", ConversionStatus::failed, BatchCause::none,
            {"http://h/a.m3u8: Server returned 403 Forbidden (access denied)"}, false},
        {"no such host", ConversionStatus::invalidData, BatchCause::none,
            {"Failed to resolve hostname h: Name or service not known"}, false},
        {"not media", ConversionStatus::invalidData, BatchCause::none,
            {"http://h/a.m3u8: Invalid data found when processing input"}, false},
        {"local file", ConversionStatus::badAddress, BatchCause::none, {"/x/a.m3u8: No such file or directory"}, false},
        {"unknown", ConversionStatus::failed, BatchCause::none, {"Conversion failed!"}, false},
        {"stopped", ConversionStatus::stopped, BatchCause::stopped, {"Connection reset by peer"}, false},
        {"no temporary file", ConversionStatus::failed, BatchCause::noTemporaryFile, {}, false},
    };
    // The telling line may stand before a general one: in "segment 404" the 404 comes first and
    // "Failed to open segment 2" after it, and the answer is still no.
    for (const auto& [name, status, cause, lines, passes] : cases)
        EXPECT_EQ(mayPass(status, cause, lines), passes) << name;
}

TEST(FailureReasonTest, ReasonLinesAreTheFailuresTidied)
{
    // A word such as "error" is not enough: the "Opening" line has it only inside an address and
    // is no reason. Progress, configuration and duration lines are left out too.
    for (const auto& [line, reason] : std::vector<std::pair<std::string, bool>> {
             {"[hls @ 0x55d0c8a3b2c0] Failed to open segment 17 of playlist 0", true},
             {"http://h/a.m3u8: Server returned 404 Not Found", true},
             {"Conversion failed!", true},
             {"[hls @ 0x55d0c8a3b2c0] Opening 'http://h/error/seg1.ts' for reading", false},
             {"frame=  100 fps=0.0 q=-1.0 size=     512kB time=00:00:27.12 bitrate= 154.6kbits/s", false},
             {"  configuration: --disable-debug --enable-gnutls", false},
             {"  Duration: 00:00:04.00, start: 1.400000, bitrate: 0 kb/s", false},
         })
        EXPECT_EQ(isReasonLine(line), reason) << line;
    // The address after the component's name differs from run to run, so it goes, and [hls @
    // 0x55d0c8a3b2c0] becomes [hls]. The space and carriage return at the end go as well.
    EXPECT_EQ(tidyReasonLine("[hls @ 0x55d0c8a3b2c0] Failed to open segment 17 of playlist 0 \r"),
        "[hls] Failed to open segment 17 of playlist 0");
    // Only a real tag is shortened. Here no bracket opens before the @ and zz is not hexadecimal,
    // so the text comes back unchanged.
    EXPECT_EQ(tidyReasonLine("a @ 0xzz] stays"), "a @ 0xzz] stays");
}

} // namespace
