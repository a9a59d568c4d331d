#pragma once

#include <cstdint>
#include <functional>
#include <string>

class WindowToolkit;

// The transcoder the conversions run: RunDirectory/mzbh/M3U8, accepted only when its size and
// SHA-256 are those of the shop profile.
std::string transcoderDirectory(const std::string& runDirectory);
std::string transcoderPath(const std::string& runDirectory);

// Size and SHA-256 (case ignored) as expected; false for a missing or unreadable file.
bool transcoderIntact(const std::string& path, std::uint64_t expectedSize, const std::string& expectedSha256);

// Called with the bytes received so far and the total (0 when unknown); false cancels.
using DownloadProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// One GET of `url` into `path` (created or emptied), caches bypassed, the environment's proxy
// honoured, content encodings decoded. 0 when the whole body was written, -1 on any failure or
// when cancelled. The status is not looked at: the digest decides what was received.
int downloadFile(const std::string& url, const std::string& path, const DownloadProgress& progress = {});

// Downloads `url` into `path`; true on success. The program shows a progress dialog around it.
using Downloader = std::function<bool(const std::string& url, const std::string& path)>;

// 1 when the transcoder is intact, already or after the user agreed to install it and the
// download passed the test; 0 otherwise. The download goes to a temporary file that becomes the
// transcoder only once it has passed: a failed or rejected download leaves nothing behind.
int ensureTranscoder(WindowToolkit& toolkit, const std::string& runDirectory, const Downloader& download);
