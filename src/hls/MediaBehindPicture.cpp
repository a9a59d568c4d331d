/*
 * Recognises a picture's signature at the start of a segment and searches for the media after it,
 * by byte patterns alone.
 */
#include "hls/MediaBehindPicture.h"

namespace mirevan::hls {

bool startsWithPicture(std::string_view bytes)
{
    return bytes.size() >= pictureSignatureLength
        && (bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("GIF8")
            || bytes.starts_with("BM") || (bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP"));
}

std::optional<size_t> mediaBehindPicture(std::string_view head)
{
    constexpr size_t packet = 188;
    for (size_t at = 1; at < head.size(); ++at) {
        // A single 0x47 may be chance, so three must stand 188 bytes apart.
        if (at + 2 * packet < head.size() && head[at] == 0x47 && head[at + packet] == 0x47
            && head[at + 2 * packet] == 0x47)
            return at;
        const std::string_view type = head.substr(at, 4);
        // A box's type follows its 4-byte size: "ftyp" found at 74 means the box starts at 70.
        if (at >= 4 && (type == "ftyp" || type == "styp" || type == "moof"))
            return at - 4;
    }
    return std::nullopt;
}

} // namespace mirevan::hls
