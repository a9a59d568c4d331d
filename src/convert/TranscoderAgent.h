#pragma once

#include <string>

namespace mirevan::convert {

// What the transcoder calls itself on the web, "Lavf/" and its libavformat version, as its
// "-version" lists it ("libavformat    59. 27.100 / 59. 27.100"); "Lavf" when it lists none.
// Asking costs a run of the transcoder before the first lesson, so a transcoder given by its path
// has the answer remembered beside it (".<name>.agent", with the transcoder's size and
// modification time): later batches of either front end take it from there until the transcoder
// changes.
std::string transcoderUserAgent(const std::string& transcoder);

} // namespace mirevan::convert
