// Feeds arbitrary bytes to the transcoder output parser as a run's console output, cut into
// chunks of the size the first byte gives, and ends the run with the exit status the second byte
// gives. A crash, a sanitizer report, or a run that ends converting, without a status, or as
// converted although it failed is a finding.

#include "convert/TranscoderOutputParser.h"

#include <cstdint>
#include <string_view>

using namespace mirevan::convert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t chunk = data[0] + 1u;
    const int exitStatus = data[1] % 2;
    const std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);

    TranscoderOutputParser parser([](const ConversionUpdate&) {});
    for (size_t at = 0; at < output.size(); at += chunk)
        parser.parseChunk(output.substr(at, chunk));
    parser.finish(exitStatus);
    const ConversionStatus status = parser.status();
    if (status == ConversionStatus::none || status == ConversionStatus::converting
        || (exitStatus != 0 && (status == ConversionStatus::completed || status == ConversionStatus::segmentsMissing)))
        __builtin_trap();
    return 0;
}
