// A lesson converted through the prefetcher is the whole lesson, its own, whatever a CDN does
// with a segment's second request, a slow line, or an answer it gives only once: the packets of
// the sound server's, or, where that cannot be, no complete lesson.

#include "LessonServers.h"

#include <gtest/gtest.h>

using namespace lessons;

namespace {

using WholeLesson = LessonServers;

} // namespace

TEST_F(WholeLesson, PartsNeverCostTheLessonWhateverTheServerDoesWithThem)
{
    // The transcoder alone asks for each segment once, from its start, and converts the lesson
    // from all of these; so does the prefetcher, whose parts are help or nothing: the lesson is
    // the sound server's, packet for packet, never a mix of versions or a cut part.
    const auto reference = convert(origin.url("/large/index.m3u8"), "reference");
    ASSERT_EQ(reference.first, ConversionStatus::completed);
    for (const char* kind : {"short", "version", "once", "fromzero", "nocr"}) {
        SCOPED_TRACE(kind);
        const std::string kase(kind);
        EXPECT_TRUE(convert(hostile.url("/" + kase + "/alone/index.m3u8"), "alone") == reference);
        EXPECT_TRUE(convertThrough(hostile.url("/" + kase + "/through/index.m3u8"), "through") == reference);
        // Where the first answer allows it, parts were asked for.
        std::lock_guard lock(mutex);
        EXPECT_EQ(partsAsked[kase] > 0, kase != "nocr") << partsAsked[kase];
    }
}

TEST_F(WholeLesson, ASegmentTheTranscoderLeavesUnreadWhileTheOneBeforeArrivesComesWhole)
{
    // The transcoder opens the next segment while it reads one, and reads it only once that one
    // is in: here after seven seconds, the next one long arrived and more than its connection
    // holds. It waits whole for the transcoder, however long.
    const auto reference = convert(origin.url("/big/index.m3u8"), "reference");
    ASSERT_EQ(reference.first, ConversionStatus::completed);
    EXPECT_TRUE(convertThrough(hostile.url("/dawdle/1/index.m3u8"), "through") == reference);
}

TEST_F(WholeLesson, WhatAServerRefusesOnceIsAskedForAgain)
{
    // The transcoder alone loses a segment answered with nothing once, and fails on a key refused
    // once; through the prefetcher, both lessons are whole.
    const auto plain = convert(origin.url("/plain/index.m3u8"), "plain");
    const auto aes = convert(origin.url("/aes/index.m3u8"), "aes");
    ASSERT_EQ(plain.first, ConversionStatus::completed);
    ASSERT_EQ(aes.first, ConversionStatus::completed);
    EXPECT_FALSE(convert(hostile.url("/emptyonce/alone/index.m3u8"), "alone") == plain);
    EXPECT_NE(convert(hostile.url("/keyonce/alone/index.m3u8"), "alone").first, ConversionStatus::completed);
    EXPECT_TRUE(convertThrough(hostile.url("/emptyonce/through/index.m3u8"), "through") == plain);
    EXPECT_TRUE(convertThrough(hostile.url("/keyonce/through/index.m3u8"), "through") == aes);
}

TEST_F(WholeLesson, APlaylistThatPausesIsNotTakenForOneThatEnded)
{
    // Neither type nor end, three segments that stay so for six seconds, then the rest and the
    // end: a live playlist that paused, left to the transcoder, which reads it to its end.
    EXPECT_FALSE(SegmentPrefetcher::takeOver(hostile.url("/pausing/1/index.m3u8"), {}));
    const auto plain = convert(origin.url("/plain/index.m3u8"), "plain");
    ASSERT_EQ(plain.first, ConversionStatus::completed);
    EXPECT_TRUE(convert(hostile.url("/pausing/1/index.m3u8"), "alone") == plain);
}
