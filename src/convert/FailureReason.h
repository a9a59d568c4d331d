#pragma once

#include "convert/ConversionStatus.h"

#include <string>
#include <string_view>
#include <vector>

namespace mirevan::convert {

// What the batch itself knows of why a lesson did not complete, beside the transcoder's words.
enum class BatchCause
{
    none,
    stopped, // the user stopped the batch
    transcoderSilent, // the transcoder printed nothing for too long and was ended
    transcoderNotStarted, // the transcoder could not be started
    noTemporaryFile, // no file could be made in the output folder
    notPutInPlace, // the converted file could not replace the output file
    segmentsCutShort, // a segment broke off once the transcoder had begun it
    completeFileKept, // not converted whole: the complete file an earlier run made stays
    diskFull, // the output folder's file system is full; the batch ends
    inputCorrupt, // the transcoder found corrupt input beyond what the playlist explains
    outputShort, // the output is shorter than the playlist by more than a target duration
};

// The cause as the window tells it; empty for none.
std::string_view causeText(BatchCause cause);

// Whether a line of the transcoder's output tells of a failure: an error, a refused or lost
// connection, an HTTP error, a missing file. Progress, the banner and "Opening …" lines do not.
bool isReasonLine(std::string_view line);
// The line as the user is shown it: the address of the transcoder's component left out
// ("[hls @ 0x55d0c8a3b2c0] Failed …" reads "[hls] Failed …").
std::string tidyReasonLine(std::string_view line);

// Whether a lesson that ended so may complete when tried again: the transcoder was silent, a
// connection was refused, reset or timed out, a name could not be resolved for the moment, the
// server had a 5xx error, or segments were missing for another reason than these. Not when it
// was stopped, when the data is invalid, the file does not exist or the server answered 4xx, for
// the playlist or a segment: trying again changes nothing.
bool mayPass(ConversionStatus status, BatchCause cause, const std::vector<std::string>& transcoderLines);

} // namespace mirevan::convert
