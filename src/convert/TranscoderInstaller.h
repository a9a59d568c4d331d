#pragma once

#include "support/ShopProfile.h"

#include <cstdint>
#include <functional>
#include <string>

namespace mirevan::convert {

// The transcoder the conversions run: mzbh/M3U8 in the data directory, accepted only when its size and
// SHA-256 are those of the shop profile.
std::string transcoderDirectory(const std::string& dataDirectory);
std::string transcoderPath(const std::string& dataDirectory);

// Size and SHA-256 (case ignored) as expected; false for a missing or unreadable file.
bool transcoderIntact(const std::string& path, std::uint64_t expectedSize, const std::string& expectedSha256);

// What the installation asks and tells the user; the front end answers.
struct InstallPrompts
{
    // The transcoder is missing or not intact: install it?
    std::function<bool()> confirmInstall;
    // The download starts now and takes a while.
    std::function<void()> downloadStarting;
    // Downloads `url` into `path`, showing its progress and letting the user cancel, and stopping
    // beyond `maxBytes`; true when the whole body was written.
    std::function<bool(const std::string& url, const std::string& path, std::uint64_t maxBytes)> download;
    // The download passed the test and is installed.
    std::function<void()> installed;
};

// True when the transcoder is intact (the size and SHA-256 of `shop`), already or after the user
// agreed to install it and the download from the shop's transcoder link passed the test. The download goes to a
// temporary file that becomes the transcoder only once it has passed: a failed or rejected download leaves nothing
// behind.
bool ensureTranscoder(
    const support::ShopProfile& shop, const std::string& dataDirectory, const InstallPrompts& prompts);

} // namespace mirevan::convert
