/*
 * Checks with fixed inputs how a segment's URL becomes the name it is served under, and how media
 * is found behind a picture's header. Both parts work on strings alone, with no server or
 * transcoder.
 */
#include "hls/ServedNames.h"

#include "hls/MediaBehindPicture.h"

#include <gtest/gtest.h>

using namespace mirevan::hls;

TEST(ServedNames, KeepWhatTheTranscoderJudgesAndLeadNowhereElse)
{
    const std::string hash(75, 'f');
    // Unsafe bytes are replaced one for one: the two bytes of an accented letter give two
    // underscores, and "%2F" becomes "_2F" without being decoded into a slash.
    for (const auto& [url, name] : std::vector<std::pair<std::string, std::string>> {
             {"http://cdn.test/v/" + hash + ".ts", hash + ".ts"}, // never cut
             {"http://cdn.test/v/seg000.m4s?token=a.b&e=1", "seg000.m4s?token=a.b&e=1"},
             {"http://cdn.test/get?file=seg000.ts", "get?file=seg000.ts"}, // the extension in the query
             {"http://cdn.test/get?file=a/../b.ts", "get?file=a_.._b.ts"},
             {"http://cdn.test/a/..", "file.."},
             {"http://cdn.test/a/", "file"},
             {"http://cdn.test/seg%2F..%2Fx.ts#part", "seg_2F.._2Fx.ts"},
             {"http://cdn.test/d\xC3\xA9j\xC3\xA0 \x1b[2J.ts", "d__j_____2J.ts"},
         }) {
        EXPECT_EQ(servedName(url), name) << url;
        // For a name that is no picture's, both functions must agree.
        EXPECT_EQ(servedSegmentName(url), name) << url;
    }
    // A segment named as a picture is served under a name the transcoder takes.
    for (const auto& [url, name] : std::vector<std::pair<std::string, std::string>> {
             {"http://cdn.test/seg000.png", "seg000.png.ts"},
             {"http://cdn.test/seg000.JPG?sign=1", "seg000.JPG.ts"},
             {"http://cdn.test/img?id=3&f=x.webp", "img.ts"},
             {"http://cdn.test/v1.image", "v1.image.ts"},
         }) {
        // The query is dropped here, yet a picture's extension found only in it still counts:
        // "img?id=3&f=x.webp" gives "img.ts".
        EXPECT_EQ(servedSegmentName(url), name) << url;
    }
}

TEST(MediaBehindPicture, FindsTheMediaAfterAPicturesHeaderOnly)
{
    std::string ts;
    // Packets of 188 bytes, so the sync byte 0x47 recurs at 0, 188, 376 and 564.
    for (int packet = 0; packet < 4; ++packet)
        ts += '\x47' + std::string(187, static_cast<char>(packet));
    // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01", 20);
    EXPECT_FALSE(startsWithPicture(ts));
    EXPECT_TRUE(startsWithPicture(png + ts));
    EXPECT_EQ(mediaBehindPicture(png + ts), png.size());
    const std::string jpeg = "\xFF\xD8\xFF\xE0 some JFIF bytes";
    EXPECT_TRUE(startsWithPicture(jpeg));
    // The offset expected is that of the box's four length bytes, not of "styp" after them.
    EXPECT_EQ(mediaBehindPicture(jpeg + std::string("\0\0\0\x18styp", 8) + "msdh"), jpeg.size());
    EXPECT_TRUE(startsWithPicture(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)));
    EXPECT_FALSE(mediaBehindPicture(jpeg + std::string(9000, 'x'))); // a picture, and nothing else
    EXPECT_FALSE(startsWithPicture("BM")); // too short to tell
}
