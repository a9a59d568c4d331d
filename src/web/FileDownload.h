#pragma once

#include "web/WebResult.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mirevan::web {

// Called with the bytes received so far and the total (0 when unknown); false cancels.
using DownloadProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// One GET of `url` into `path` (created or emptied), caches bypassed, the environment's proxy
// honoured, at most 10 redirects followed. The body is taken as it comes: no compressed encoding
// is asked for, so what is written is what was sent, and it stops as soon as the server announces
// or sends more than `maxBytes`, or when those bytes have taken longer than a slow but real line
// needs for them (16 KiB/s, and a minute to start). Succeeds when the whole body was written; the
// status is not looked at, so the caller tests what it received.
WebResult downloadFile(const std::string& url, const std::string& path, const DownloadProgress& progress = {},
    std::optional<std::uint64_t> maxBytes = std::nullopt);

} // namespace mirevan::web
