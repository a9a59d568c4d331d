#pragma once

namespace mirevan::hls {

// Which variant of a master playlist a lesson is made of.
enum class Quality
{
    best, // the transcoder's own choice: the highest resolution
    lowest, // the least bandwidth, for smaller files
};

} // namespace mirevan::hls
