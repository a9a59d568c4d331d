#pragma once

#include <string>
#include <string_view>

namespace mirevan::hls {

// The name under which the prefetcher serves the resource at `url`: the last part of its path and
// its query, as the transcoder judges a segment by them. It takes the extension from the path,
// or, where the path has none, from the end of the whole address ("get?file=seg000.ts"). Any
// character that could lead out of the name ('/', '%', controls, bytes beyond ASCII) becomes '_',
// none is dropped, so that no extension appears that was not there; whatever the length, nothing
// is cut. A name of dots alone, or none, is "file" before them.
std::string servedName(std::string_view url);

// The same for a segment; one named as a picture (".jpg", ".png", ".webp", ".image", …), which
// the transcoder refuses for its extension, gets ".ts" after its name instead of its query (".ts"
// stands for fMP4 too there).
std::string servedSegmentName(std::string_view url);

} // namespace mirevan::hls
