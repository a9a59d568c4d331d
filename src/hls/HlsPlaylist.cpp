/*
 * Reads playlists line by line, notes where each URI stands in the text, and writes copies with
 * other addresses. parsePlaylist() resolves the URIs through one UriResolver and records them as
 * offsets into the text it keeps; rewritePlaylist() later splices new addresses in at those
 * offsets. For master playlists, variantStreams() lists the variants and withVariantOnly() cuts
 * the text down to one of them. Both count the same tag lines, so an index into the list can be
 * handed to the cut.
 */
#include "hls/HlsPlaylist.h"

#include "support/TextRules.h"
#include "web/CurlHandles.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace mirevan::hls {

namespace {

std::string_view withoutLineEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// Where the value of attribute `wanted` of a tag line lies (quotes left out): its first character
// and length.
std::optional<std::pair<size_t, size_t>> attribute(std::string_view line, std::string_view wanted)
{
    // Attribute lists are NAME=value pairs split by commas; a quoted value may hold commas.
    size_t at = line.find(':');
    // `at` stands on the separator before a name: the colon first, then a comma. In
    // `#EXT-X-KEY:METHOD=AES-128,URI="k,1"` it goes from 10 to 25, and URI gives start 31 and
    // length 3. A line without a colon has no attributes.
    while (at != std::string_view::npos && at < line.size()) {
        const size_t nameStart = at + 1;
        const size_t equals = line.find('=', nameStart);
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string_view name = support::trimBlanks(line.substr(nameStart, equals - nameStart));
        size_t valueEnd;
        if (equals + 1 < line.size() && line[equals + 1] == '"') {
            const size_t closing = line.find('"', equals + 2);
            // Without a closing quote the end of the value is unknown, so the search gives up
            // rather than take a comma inside it for a separator.
            if (closing == std::string_view::npos)
                return std::nullopt;
            if (name == wanted)
                return std::pair {equals + 2, closing - equals - 2};
            valueEnd = closing + 1;
        } else {
            valueEnd = std::min(line.find(',', equals), line.size());
            if (name == wanted)
                return std::pair {equals + 1, valueEnd - equals - 1};
        }
        // From the end of the value, so that commas within quotes are passed over; anything
        // between a closing quote and the next comma is ignored.
        at = line.find(',', valueEnd);
    }
    return std::nullopt;
}

// Only for URIs held in a tag's attribute. Segments and the variants after EXT-X-STREAM-INF stand
// on lines of their own and get their role in parsePlaylist().
UriRole attributeRole(std::string_view tag)
{
    if (tag == "#EXT-X-KEY" || tag == "#EXT-X-SESSION-KEY")
        return UriRole::key;
    if (tag == "#EXT-X-MAP")
        return UriRole::initSection;
    if (tag == "#EXT-X-MEDIA")
        return UriRole::rendition;
    if (tag == "#EXT-X-I-FRAME-STREAM-INF")
        return UriRole::variant;
    return UriRole::other;
}

} // namespace

namespace {

// Resolves references against one base address, read once.
class UriResolver
{
public:
    explicit UriResolver(std::string_view base)
        : base_(curl_url())
    {
        // A base that libcurl cannot read leaves base_ null, and resolve() then returns nullopt
        // for every reference.
        if (base_ != nullptr && curl_url_set(base_.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK)
            base_.reset();
        char* text = nullptr;
        if (base_ != nullptr && curl_url_get(base_.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
            // The normalised base up to the last "/" of its path.
            const std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
            const std::string_view url(text);
            const size_t path = url.find('/', url.find("://") + 3);
            const size_t slash = url.substr(0, url.find_first_of("?#")).rfind('/');
            if (path != std::string_view::npos && slash != std::string_view::npos && slash >= path)
                directory_ = url.substr(0, slash + 1);
        }
    }

    std::optional<std::string> resolve(std::string_view reference) const
    {
        if (base_ == nullptr)
            return std::nullopt;
        // A plain name beside the playlist, as most segments are, needs no parsing.
        if (isPlainName(reference) && !directory_.empty())
            return directory_ + std::string(reference);
        // Setting a relative reference on a handle that already holds an address resolves it
        // against that address and overwrites it. The copy keeps base_ unchanged for the next
        // reference.
        const web::CurlUrlHandle url(curl_url_dup(base_.get()));
        char* text = nullptr;
        if (url == nullptr
            || curl_url_set(url.get(), CURLUPART_URL, withSpacesEncoded(reference).c_str(), 0) != CURLUE_OK
            || curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
            return std::nullopt;
        const std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
        return std::string(text);
    }

private:
    // Spaces and control characters percent-encoded, as the transcoder sends them: libcurl
    // takes no address that holds them (a tab in a segment's name).
    static std::string withSpacesEncoded(std::string_view reference)
    {
        std::string encoded;
        for (const char c : reference) {
            // Unsigned, so that UTF-8 bytes above 0x7f count as large values and pass unchanged
            // instead of being negative and taken for control characters. A "%" passes too, which
            // keeps existing escapes from being encoded twice: "a b%20c" becomes "a%20b%20c".
            const auto byte = static_cast<unsigned char>(c);
            if (byte > 0x20 && byte != 0x7f) {
                encoded += c;
                continue;
            }
            constexpr std::string_view hex = "0123456789ABCDEF";
            encoded += {'%', hex[byte >> 4], hex[byte & 0xf]};
        }
        return encoded;
    }
    // Letters, digits and "-._~" only, and neither "." nor "..": the same text resolved.
    static bool isPlainName(std::string_view reference)
    {
        // A slash, colon, "?", "#" or "%" makes a name not plain, as it could change what the
        // reference resolves to; such names go through libcurl. "." and ".." name directories, so
        // appending them would not resolve them.
        return !reference.empty() && reference != "." && reference != ".."
            && std::ranges::all_of(reference,
                [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~'; });
    }

    web::CurlUrlHandle base_;
    std::string directory_; // empty when the base has no path to stand beside
};

} // namespace

// Parses the base on each call; for many references against one base, keep a UriResolver as
// parsePlaylist() does.
std::optional<std::string> resolveUri(std::string_view base, std::string_view reference)
{
    return UriResolver(base).resolve(reference);
}

std::optional<HlsPlaylist> parsePlaylist(std::string text, std::string_view url)
{
    // The mark goes before anything is measured, so that the offsets fit the text that is kept.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    if (!text.starts_with("#EXTM3U"))
        return std::nullopt;

    HlsPlaylist playlist;
    playlist.text = std::move(text);
    // The view is taken after the move, since it must point into the string the playlist owns.
    // That string must not change while the lines are read.
    const std::string_view all = playlist.text;
    const UriResolver resolver(url);
    bool nextIsVariant = false;
    bool nextHasByteRange = false;
    float nextDuration = 0;
    // `written` has to be a view into `all`, because its offset comes from subtracting the two
    // pointers. Offsets rather than views are stored, so they stay valid when the playlist and its
    // text are moved. A URI that does not resolve is still listed, so that the indices and a
    // rewrite cover it.
    const auto add = [&](UriRole role, std::string_view written, bool byteRange, float duration = 0) {
        playlist.uris.push_back(
            {resolver.resolve(written).value_or(""), static_cast<size_t>(written.data() - all.data()),
                static_cast<std::uint32_t>(written.size()), role, byteRange, duration});
    };
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\n', at);
        const size_t next = end == std::string_view::npos ? all.size() : end + 1;
        // Trimming only narrows the view, so offsets taken from it still count from the start of
        // the text.
        const std::string_view line = support::trimBlanks(withoutLineEnd(all.substr(at, next - at)));
        at = next;
        if (line.empty())
            continue;
        if (!line.starts_with("#")) {
            // A URI line uses up what the tags before it announced: "#EXTINF:4.5,title" and then
            // "a.ts" give a segment of 4.5 seconds. The state is reset right after, or the next
            // URI would inherit it.
            add(nextIsVariant ? UriRole::variant : UriRole::segment, line, nextHasByteRange, nextDuration);
            nextIsVariant = nextHasByteRange = false;
            nextDuration = 0;
            continue;
        }
        if (!line.starts_with("#EXT"))
            continue; // a comment
        const std::string_view tag = line.substr(0, line.find(':'));
        if (tag == "#EXT-X-ENDLIST")
            playlist.complete = true;
        else if (tag == "#EXT-X-DISCONTINUITY")
            ++playlist.discontinuities;
        else if (tag == "#EXT-X-PLAYLIST-TYPE" && line.size() > tag.size()) {
            // The tag ends at the first colon, so a line longer than its tag has one, and the
            // value starts right behind it.
            const std::string_view type = support::trimBlanks(line.substr(tag.size() + 1));
            playlist.type = type == "VOD" ? PlaylistType::vod
                : type == "EVENT"         ? PlaylistType::event
                                          : PlaylistType::unspecified;
        } else if (tag == "#EXT-X-TARGETDURATION" && line.size() > tag.size()) {
            const std::string_view value = line.substr(tag.size() + 1);
            // When no number can be read, from_chars leaves the target at 0; it stops by itself at
            // the first character that is not part of the number.
            std::from_chars(value.data(), value.data() + value.size(), playlist.targetDuration);
        } else if (tag == "#EXT-X-STREAM-INF") {
            playlist.kind = PlaylistKind::master;
            // The variant's address is on a later line, whereas the two tags below carry theirs in
            // a URI attribute, which is picked up after this chain.
            nextIsVariant = true;
        } else if (tag == "#EXT-X-I-FRAME-STREAM-INF" || tag == "#EXT-X-MEDIA")
            playlist.kind = PlaylistKind::master;
        else if (tag == "#EXT-X-BYTERANGE")
            nextHasByteRange = true;
        else if (tag == "#EXTINF" && line.size() > tag.size()) {
            const std::string_view value = line.substr(tag.size() + 1);
            std::from_chars(value.data(), value.data() + value.size(), nextDuration); // not the locale's
        }
        // Runs for each #EXT line, known or not, so that a URI in an unfamiliar tag is listed as
        // well, with the role `other`.
        if (const auto value = attribute(line, "URI")) {
            const bool byteRange = tag == "#EXT-X-MAP" && line.find("BYTERANGE=") != std::string_view::npos;
            add(attributeRole(tag), line.substr(value->first, value->second), byteRange);
        }
    }
    return playlist;
}

namespace {

// A missing attribute and an empty one look the same here.
std::string_view attributeValue(std::string_view line, std::string_view name)
{
    const auto found = attribute(line, name);
    return found ? line.substr(found->first, found->second) : std::string_view();
}

// Calls `each` with every line of `text` (without its end) and the line with its end.
template<typename Each>
void forEachLine(std::string_view text, Each each)
{
    // The `whole` views joined in order give back `text` exactly, which withVariantOnly() relies
    // on; a last line without a newline is passed as well.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view whole = text.substr(at, next - at);
        each(support::trimBlanks(withoutLineEnd(whole)), whole);
        at = next;
    }
}

} // namespace

std::string VariantStream::description() const
{
    std::string text = width > 0 ? std::to_string(width) + "x" + std::to_string(height) + ", " : "";
    return text + std::to_string(bandwidth) + " bit/s";
}

std::vector<VariantStream> variantStreams(std::string_view text)
{
    std::vector<VariantStream> variants;
    forEachLine(text, [&](std::string_view line, std::string_view) {
        if (!line.starts_with("#EXT-X-STREAM-INF:"))
            return;
        VariantStream variant;
        std::string_view value = attributeValue(line, "BANDWIDTH");
        variant.bandwidth = support::takeDecimal(value).value_or(0);
        std::string_view resolution = attributeValue(line, "RESOLUTION");
        const auto width = support::takeDecimal(resolution);
        // takeDecimal() has moved the view past the digits, so "1280x720" is now "x720"; without
        // the "x" both sizes stay 0.
        if (width && resolution.starts_with('x')) {
            resolution.remove_prefix(1);
            // Capped at 1048576 before the cast, so that an absurd number cannot overflow the int.
            variant.width = static_cast<int>(std::min<std::uint64_t>(*width, 1 << 20));
            variant.height
                = static_cast<int>(std::min<std::uint64_t>(support::takeDecimal(resolution).value_or(0), 1 << 20));
        }
        // Added even when its attributes are missing or unreadable, as skipping one would shift
        // the indices against those withVariantOnly() counts.
        variants.push_back(variant);
    });
    return variants;
}

// Takes two passes, because an EXT-X-MEDIA line may stand before the variant that names its group.
// The groups are views into `text`. An `index` past the last variant drops all variants and all
// EXT-X-MEDIA lines.
std::string withVariantOnly(std::string_view text, size_t index)
{
    // The groups the variant names, and whether each line stays.
    std::vector<std::string_view> groups;
    size_t variant = 0;
    forEachLine(text, [&](std::string_view line, std::string_view) {
        // The counter moves only on variant lines, as the && skips it for others.
        if (line.starts_with("#EXT-X-STREAM-INF:") && variant++ == index) {
            for (const char* name : {"AUDIO", "VIDEO", "SUBTITLES", "CLOSED-CAPTIONS"})
                groups.push_back(attributeValue(line, name));
        }
    });
    std::string kept;
    variant = 0;
    bool dropNextUri = false;
    forEachLine(text, [&](std::string_view line, std::string_view whole) {
        if (line.starts_with("#EXT-X-STREAM-INF:")) {
            // With index 1 of three variants, the first and third set this and lose their tag line
            // and URI, while the second clears it and is copied below.
            dropNextUri = variant++ != index;
            if (dropNextUri)
                return;
        } else if (dropNextUri && (line.empty() || !line.starts_with('#'))) {
            dropNextUri = line.empty(); // up to the variant's URI, the blank lines before it too
            return;
        } else if (line.starts_with("#EXT-X-MEDIA:")
            && std::ranges::find(groups, attributeValue(line, "GROUP-ID")) == groups.end()) {
            return;
        }
        kept += whole;
    });
    return kept;
}

std::string rewritePlaylist(const HlsPlaylist& playlist,
    const std::function<std::string(const PlaylistUri& uri, size_t index)>& address, size_t expectedLength)
{
    std::string text;
    text.reserve(std::max(expectedLength, playlist.text.size()));
    size_t copied = 0;
    // The URIs must be in ascending order without overlap, as parsePlaylist() lists them, or
    // `uri.offset - copied` wraps. For URIs at 20 and 40, each 5 long, the copied stretches are 0
    // to 19, 25 to 39, and 45 to the end.
    for (size_t i = 0; i < playlist.uris.size(); ++i) {
        const PlaylistUri& uri = playlist.uris[i];
        text.append(playlist.text, copied, uri.offset - copied);
        text += address(uri, i);
        copied = uri.offset + uri.length;
    }
    text.append(playlist.text, copied);
    return text;
}

} // namespace mirevan::hls
