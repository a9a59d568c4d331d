/*
 * Checks playlist handling on literal texts, with no server or file involved. Relative addresses
 * are resolved against the playlist's own address, and parsing yields the list of addresses found,
 * each with a role, its resolved form and, for segments, a duration. Rewriting takes that parsed
 * result and swaps addresses through a callback, while narrowing a master playlist to one variant
 * works on the raw text with an index from the variant list. Expected texts are compared byte for
 * byte, so line ends and blanks in the literals matter.
 */
#include "hls/HlsPlaylist.h"

#include <gtest/gtest.h>

using namespace mirevan::hls;

TEST(HlsPlaylist, ResolvesUrisAgainstThePlaylistAddress)
{
    // The base carries a query so the cases can show that it is not inherited: "seg000.ts"
    // resolves without "sign=abc", and "?sign=def" keeps the path up to index.m3u8 but replaces
    // the query.
    const std::string base = "https://cdn.test/v/lesson/index.m3u8?sign=abc";
    for (const auto& [reference, resolved] : std::vector<std::pair<std::string, std::string>> {
             {"seg000.ts", "https://cdn.test/v/lesson/seg000.ts"},
             {"../other/seg1.ts?x=1", "https://cdn.test/v/other/seg1.ts?x=1"},
             {"/root.ts", "https://cdn.test/root.ts"},
             {"//other.test/a.ts", "https://other.test/a.ts"},
             {"http://plain.test:8080/b.ts", "http://plain.test:8080/b.ts"},
             {"?sign=def", "https://cdn.test/v/lesson/index.m3u8?sign=def"},
             // Spaces and control characters as the transcoder sends them.
             {"seg\t001 a.ts?x=\x1b\x7f", "https://cdn.test/v/lesson/seg%09001%20a.ts?x=%1B%7F"},
         }) {
        EXPECT_EQ(resolveUri(base, reference), resolved) << reference;
    }
    // A base that is no address gives an empty result, even for a reference that is fine by
    // itself.
    EXPECT_FALSE(resolveUri("not a url", "seg.ts"));
}

TEST(HlsPlaylist, MediaPlaylistWithKeyMapAndByteRanges)
{
    // The text mixes what a rewrite could disturb: CRLF line ends, a comma inside a title, blanks
    // around an address, and a last line without a line end.
    const std::string text = "#EXTM3U\r\n"
                             "#EXT-X-VERSION:7\r\n"
                             "#EXT-X-TARGETDURATION:2\r\n"
                             "# a comment, kept\r\n"
                             "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin?t=1\",IV=0x0123456789abcdef0123456789abcdef\r\n"
                             "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\r\n"
                             "#EXTINF:2.0,第一段, with a comma\r\n"
                             "seg0.m4s\r\n"
                             "#EXT-X-BYTERANGE:1000@720\r\n"
                             "#EXTINF:2.0,\r\n"
                             "  /abs/seg1.m4s  \r\n"
                             "#EXT-X-KEY:METHOD=NONE\r\n"
                             "#EXTINF:2.0,\r\n"
                             "https://other.test/seg2.m4s\r\n"
                             "#EXT-X-ENDLIST";
    const auto playlist = parsePlaylist(text, "http://h.test/a/b.m3u8");
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->kind, PlaylistKind::media);
    EXPECT_TRUE(playlist->complete);
    EXPECT_FLOAT_EQ(playlist->targetDuration, 2);
    // One key, one init section and three segments. The METHOD=NONE key has no URI and so adds no
    // entry.
    ASSERT_EQ(playlist->uris.size(), 5u);
    const struct
    {
        UriRole role;
        std::string resolved;
        // Set by the BYTERANGE attribute of the map and by the tag ahead of seg1. That tag covers
        // one segment only, so seg2 is false again.
        bool byteRange;
    } expected[] = {
        {UriRole::key, "http://h.test/a/key.bin?t=1", false},
        {UriRole::initSection, "http://h.test/a/init.mp4", true},
        {UriRole::segment, "http://h.test/a/seg0.m4s", false},
        {UriRole::segment, "http://h.test/abs/seg1.m4s", true},
        {UriRole::segment, "https://other.test/seg2.m4s", false},
    };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(playlist->uris[i].role, expected[i].role) << i;
        EXPECT_EQ(playlist->uris[i].resolved, expected[i].resolved) << i;
        EXPECT_EQ(playlist->uris[i].byteRange, expected[i].byteRange) << i;
    }

    // Only the addresses change, asked for in playlist order; line ends, blanks, comments and
    // attributes stay.
    int n = 0;
    // The callback's index must run 0 to 4 in step with n, which is why n is raised only after the
    // check.
    const std::string rewritten = rewritePlaylist(*playlist, [&](const PlaylistUri&, size_t index) {
        EXPECT_EQ(index, static_cast<size_t>(n));
        return "http://127.0.0.1:9/x/" + std::to_string(n++);
    });
    std::string wanted = text;
    // Each written address occurs once in the text, so replacing the first match is enough. The
    // blanks around /abs/seg1.m4s are not part of the match and stay.
    for (const auto& [from, to] :
        std::vector<std::pair<std::string, std::string>> {{"key.bin?t=1", "x/0"}, {"init.mp4", "x/1"},
            {"seg0.m4s", "x/2"}, {"/abs/seg1.m4s", "x/3"}, {"https://other.test/seg2.m4s", "x/4"}})
        wanted.replace(wanted.find(from), from.size(), "http://127.0.0.1:9/" + to);
    EXPECT_EQ(rewritten, wanted);
    // Giving back each address as it was written must reproduce the input exactly, relative forms
    // and the missing last line end included.
    EXPECT_EQ(
        rewritePlaylist(*playlist, [&](const PlaylistUri& uri, size_t) { return std::string(playlist->written(uri)); }),
        text);
}

TEST(HlsPlaylist, MasterPlaylistAndLivePlaylists)
{
    // The quoted NAME and CODECS values contain commas, so attributes can't be split at every
    // comma; the URI after such a NAME must still be found.
    const auto master
        = parsePlaylist("#EXTM3U\n"
                        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"中文, 普通话\",URI=\"audio/index.m3u8\"\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"a\"\n"
                        "low/index.m3u8\n"
                        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI=\"low/iframes.m3u8\"\n",
            "http://h.test/lesson/master.m3u8");
    ASSERT_TRUE(master);
    EXPECT_EQ(master->kind, PlaylistKind::master);
    ASSERT_EQ(master->uris.size(), 3u);
    EXPECT_EQ(master->uris[0].role, UriRole::rendition);
    EXPECT_EQ(master->written(master->uris[0]), "audio/index.m3u8");
    EXPECT_EQ(master->uris[1].role, UriRole::variant);
    EXPECT_EQ(master->uris[1].resolved, "http://h.test/lesson/low/index.m3u8");
    // An I-frame stream counts as a variant too, though its address is an attribute and not a line
    // of its own.
    EXPECT_EQ(master->uris[2].role, UriRole::variant);
    EXPECT_EQ(master->written(master->uris[2]), "low/iframes.m3u8");

    const auto live = parsePlaylist("#EXTM3U\n#EXTINF:2,\na.ts\n", "http://h.test/live.m3u8");
    ASSERT_TRUE(live);
    // Without #EXT-X-ENDLIST a playlist parses but isn't complete.
    EXPECT_FALSE(live->complete);

    EXPECT_FALSE(parsePlaylist("<html>not found</html>", "http://h.test/x.m3u8"));
    EXPECT_FALSE(parsePlaylist("", "http://h.test/x.m3u8"));
    // A leading UTF-8 byte order mark is accepted before #EXTM3U, and a playlist without addresses
    // is still a playlist.
    EXPECT_TRUE(parsePlaylist("\xEF\xBB\xBF#EXTM3U\n", "http://h.test/x.m3u8"));
}

TEST(HlsPlaylist, AMasterPlaylistWithOneVariantLeft)
{
    // The second variant is the awkward one: RESOLUTION comes before BANDWIDTH, and a blank line
    // separates the tag from its address.
    const std::string text = "#EXTM3U\n"
                             "#EXT-X-INDEPENDENT-SEGMENTS\n"
                             "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"a\",URI=\"hi/audio.m3u8\"\n"
                             "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"a\",URI=\"lo/audio.m3u8\"\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,AUDIO=\"hi\"\n"
                             "hd.m3u8\n"
                             "#EXT-X-STREAM-INF:RESOLUTION=640x360,BANDWIDTH=600000,AUDIO=\"lo\"\r\n"
                             "\n"
                             "sd.m3u8\r\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH=900000\n"
                             "mid.m3u8\n";
    const std::vector<VariantStream> variants = variantStreams(text);
    ASSERT_EQ(variants.size(), 3u);
    EXPECT_EQ(variants[0].description(), "1280x720, 2500000 bit/s");
    EXPECT_EQ(variants[1].description(), "640x360, 600000 bit/s");
    EXPECT_EQ(variants[2].description(), "900000 bit/s");
    // The variant's own lines and its group's rendition stay, byte for byte, and all that is not
    // a variant or a rendition.
    EXPECT_EQ(withVariantOnly(text, 1),
        "#EXTM3U\n"
        "#EXT-X-INDEPENDENT-SEGMENTS\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"a\",URI=\"lo/audio.m3u8\"\n"
        "#EXT-X-STREAM-INF:RESOLUTION=640x360,BANDWIDTH=600000,AUDIO=\"lo\"\r\n"
        "\n"
        "sd.m3u8\r\n");
    // This variant names no AUDIO group, so both renditions go.
    EXPECT_EQ(withVariantOnly(text, 2),
        "#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:BANDWIDTH=900000\nmid.m3u8\n");
}

TEST(HlsPlaylist, SegmentDurationsAndAVodPlaylistWithoutItsEnd)
{
    const auto vod = parsePlaylist(
        "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:5.005,\na.ts\n#EXTINF:4,title\nb.ts\n", "http://h.test/vod.m3u8");
    ASSERT_TRUE(vod);
    EXPECT_EQ(vod->type, PlaylistType::vod);
    // The declared type and completeness are separate: VOD alone does not stand in for the end
    // tag.
    EXPECT_FALSE(vod->complete);
    ASSERT_EQ(vod->uris.size(), 2u);
    EXPECT_FLOAT_EQ(vod->uris[0].duration, 5.005f);
    EXPECT_FLOAT_EQ(vod->uris[1].duration, 4.0f);
    // Another type, a tag without a value and no tag at all must each parse without being taken
    // for VOD.
    for (const char* type : {"#EXT-X-PLAYLIST-TYPE:EVENT\n", "#EXT-X-PLAYLIST-TYPE\n", ""}) {
        const auto other
            = parsePlaylist(std::string("#EXTM3U\n") + type + "#EXTINF:4,\na.ts\n", "http://h.test/x.m3u8");
        ASSERT_TRUE(other);
        EXPECT_NE(other->type, PlaylistType::vod) << type;
    }
}
