#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace mirevan::hls {

// Some CDNs put a small picture's header in front of a segment's media. Enough of a segment to
// tell a picture's header (PNG's is the longest), and how far into it the media is looked for.
inline constexpr size_t pictureSignatureLength = 12;
inline constexpr size_t mediaSearchLength = 8192 + 3 * 188;

// Whether `bytes` start as a PNG, JPEG, GIF, BMP or WebP picture does.
bool startsWithPicture(std::string_view bytes);

// Where MPEG-TS (a sync byte every 188 bytes, three times) or fMP4 (an ftyp, styp or moof box)
// begins in `head`, the first bytes of a segment, after its first byte; nullopt for neither.
std::optional<size_t> mediaBehindPicture(std::string_view head);

} // namespace mirevan::hls
