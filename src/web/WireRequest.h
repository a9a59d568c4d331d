#pragma once

#include "web/CurlHandles.h"
#include "web/RequestHeaders.h"

#include <chrono>
#include <optional>

namespace mirevan::web {

// What the program's requests look like on the wire, the same for one-shot requests and sessions.

// The header list for libcurl: exactly the given headers in their order, an empty value sent
// empty, and none of libcurl's own Accept, Content-Type or Expect unless given; nullopt when
// there is no memory for it.
std::optional<CurlList> wireHeaders(const RequestHeaders& headers);

// Per-phase time-outs: connecting, name resolution included, gives up after `connect`; a
// transfer that moves less than one byte per second for `stall` ends.
void applyTimeouts(CURL* handle, std::chrono::milliseconds connect, std::chrono::seconds stall);

} // namespace mirevan::web
