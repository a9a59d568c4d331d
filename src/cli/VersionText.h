#pragma once

#include <string>

namespace mirevan::cli {

// What --version prints: the program's version, then the libraries it runs with, as they report
// themselves ("mirevan-cli 0.1\nlibcurl 7.88.1 (OpenSSL/3.0.11), libsodium 1.0.18, …").
std::string versionText();

} // namespace mirevan::cli
