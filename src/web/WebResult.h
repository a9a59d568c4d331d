#pragma once

#include <string>

namespace mirevan::web {

// How a request ended, with the reason when it did not succeed: libcurl's error code and its
// words, or the HTTP status of a response that does not count as success. Local failures are
// told in libcurl's terms too (a file that cannot be written is CURLE_WRITE_ERROR).
struct WebResult
{
    int curlCode = 0; // a CURLcode; 0 when the transfer went through
    int httpStatus = 0; // 0 unless the status itself is the failure
    std::string message; // for a person or a log; empty on success

    bool ok() const { return curlCode == 0 && httpStatus == 0; }
};

} // namespace mirevan::web
