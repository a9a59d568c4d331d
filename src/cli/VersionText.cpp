/*
 * Asks libcurl, libsodium, PCRE2 and libqrencode for their versions at run time; nlohmann/json and
 * CLI11 are header-only and give theirs as macros.
 */
#include "cli/VersionText.h"

// Must come before pcre2.h: it makes unsuffixed names such as pcre2_config mean the 8-bit
// library's.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <qrencode.h>

#include <curl/curl.h>
#include <pcre2.h>
#include <sodium.h>

#include <CLI/Version.hpp>
#include <array>
#include <nlohmann/json.hpp>

namespace mirevan::cli {

std::string versionText()
{
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    std::array<char, 32> pcre2 {};
    pcre2_config(PCRE2_CONFIG_VERSION, pcre2.data());
    std::string text = "mirevan-cli " MIREVAN_VERSION "\n";
    text += std::string("libcurl ") + curl->version;
    // Null when libcurl was built without TLS, and a null pointer must not be appended to a
    // string.
    if (curl->ssl_version != nullptr)
        text += std::string(" (") + curl->ssl_version + ")";
    text += std::string(", libsodium ") + sodium_version_string() + ", PCRE2 " + pcre2.data() + ", libqrencode "
        + QRcode_APIVersionString() + ", nlohmann/json " + std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "."
        + std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." + std::to_string(NLOHMANN_JSON_VERSION_PATCH) + ", CLI11 "
        + CLI11_VERSION + "\n";
    return text;
}

} // namespace mirevan::cli
