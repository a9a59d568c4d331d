#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::hls {

// An HLS playlist (RFC 8216) read for what a prefetcher needs: which of its lines name other
// resources, what those resolve to, and whether the playlist is complete. Everything else is kept
// as it stands, so that a rewritten copy differs only in the addresses.

enum class PlaylistKind
{
    media, // segments
    master, // variant streams and renditions
};

// What a media playlist says it is (EXT-X-PLAYLIST-TYPE).
enum class PlaylistType : std::uint8_t
{
    unspecified, // nothing: live, or a VOD playlist that does not say
    event, // segments are only added
    vod, // it cannot change, whether it says it has ended or not
};

// What a URI of the playlist names.
enum class UriRole : std::uint8_t
{
    segment,
    variant, // a media playlist of a master playlist (EXT-X-STREAM-INF, EXT-X-I-FRAME-STREAM-INF)
    rendition, // an alternative media playlist (EXT-X-MEDIA)
    key, // EXT-X-KEY, EXT-X-SESSION-KEY
    initSection, // EXT-X-MAP
    other, // a URI attribute of any other tag
};

struct PlaylistUri
{
    std::string resolved; // absolute, against the playlist's own address; empty when it cannot be
    size_t offset = 0; // where the URI as written starts in HlsPlaylist::text
    std::uint32_t length = 0;
    UriRole role = UriRole::other;
    bool byteRange = false; // a part of the resource (EXT-X-BYTERANGE, or BYTERANGE of EXT-X-MAP)
    float duration = 0; // a segment's, in seconds (EXTINF)
};

// Kept small: a lesson's playlist may list a million segments.
struct HlsPlaylist
{
    PlaylistKind kind = PlaylistKind::media;
    bool complete = false; // EXT-X-ENDLIST: a VOD playlist that will not grow
    PlaylistType type = PlaylistType::unspecified;
    float targetDuration = 0; // EXT-X-TARGETDURATION, in seconds
    // EXT-X-DISCONTINUITY tags: where the transcoder may find its input broken in a sound stream.
    std::uint32_t discontinuities = 0;
    std::string text; // as read, without a byte-order mark
    std::vector<PlaylistUri> uris; // in playlist order

    std::string_view written(const PlaylistUri& uri) const
    {
        return std::string_view(text).substr(uri.offset, uri.length);
    }
};

// A variant stream of a master playlist (EXT-X-STREAM-INF), as far as choosing one needs.
struct VariantStream
{
    std::uint64_t bandwidth = 0; // bits per second
    int width = 0; // RESOLUTION, 0 when not given
    int height = 0;

    // "1280x720, 2500000 bit/s".
    std::string description() const;
};

// The variant streams of a master playlist's text, in playlist order.
std::vector<VariantStream> variantStreams(std::string_view text);

// The master playlist's text with only variant stream `index` left of its variant streams, and of
// its renditions (EXT-X-MEDIA) only those of the groups that variant names; all else as it stands.
std::string withVariantOnly(std::string_view text, size_t index);

// The URI `reference` resolved against `base` (RFC 3986, by libcurl's URL parser); nullopt when
// either is not a URL it can read.
std::optional<std::string> resolveUri(std::string_view base, std::string_view reference);

// Reads a playlist served at `url`; nullopt when the text is not one (no "#EXTM3U" first).
std::optional<HlsPlaylist> parsePlaylist(std::string text, std::string_view url);

// The playlist with every URI replaced by what `address` gives for it (the URI and its index
// among the playlist's URIs), all else byte for byte. `address` is asked in playlist order;
// `expectedLength`, when the caller knows it, saves the text's growing.
std::string rewritePlaylist(const HlsPlaylist& playlist,
    const std::function<std::string(const PlaylistUri& uri, size_t index)>& address, size_t expectedLength = 0);

} // namespace mirevan::hls
