/*
 * Keeps the login cookie sealed in config.ini, with the key in a file apart from it. Writing first
 * makes sure of a usable key, then seals the text and stores it; reading strips the marker,
 * decodes the Base64 and opens the box with the key on disk. Both call `sodium_init` before using
 * libsodium. Reading creates no key, and a failure at any of its steps gives an empty string, just
 * as if nobody had logged in.
 */
#include "account/StoredCookie.h"

#include "support/AtomicFile.h"
#include "support/FilePlaces.h"
#include "support/IniFile.h"
#include "web/CookieText.h"

#include <sodium.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace mirevan::account {

using support::configIniPath;
using support::createFileAtomically;
using support::readIniValue;
using support::readWholeFile;
using support::replaceFileAtomically;
using support::writeIniValue;

namespace {

constexpr std::string_view marker = "{secretbox}";
constexpr const char* section = "账号";
constexpr const char* key = "cookie";

using Key = std::vector<unsigned char>;

// libsodium reads a fixed 32 bytes from the pointer it is given, so a file of any other length
// counts as no key.
std::optional<Key> readKey()
{
    const auto bytes = readWholeFile(cookieKeyPath());
    if (!bytes || bytes->size() != crypto_secretbox_KEYBYTES)
        return std::nullopt;
    return Key(bytes->begin(), bytes->end());
}

std::optional<Key> readOrCreateKey()
{
    if (auto existing = readKey())
        return existing;
    const std::string path = cookieKeyPath();
    const std::string directory = path.substr(0, path.rfind('/'));
    if (!support::createDirectories(directory, 0700))
        return std::nullopt;
    support::FileProblem problem = support::FileProblem::none;
    // Read a second time for the reason: `problem` tells an absent file from one that is there,
    // and text in `unusable` means it could be read but had the wrong length.
    const std::optional<std::string> unusable = readWholeFile(path, &problem);
    Key fresh(crypto_secretbox_KEYBYTES);
    crypto_secretbox_keygen(fresh.data());
    const std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    if (problem == support::FileProblem::missing) {
        createFileAtomically(path, bytes, 0600);
    } else {
        // What it sealed can no longer be opened anyway; without a new key no login is ever saved.
        const std::string reason = unusable
            ? std::to_string(unusable->size()) + " bytes, not " + std::to_string(crypto_secretbox_KEYBYTES)
            : std::string(problem == support::FileProblem::notRegularFile ? "not a regular file" : "unreadable");
        std::fprintf(stderr,
            "mirevan: the key %s cannot be used (%s); a new key replaces it, so the login must be made again\n",
            path.c_str(), reason.c_str());
        replaceFileAtomically(path, bytes, 0600);
    }
    // Wipes the key before its memory is freed. `bytes` views the same memory, so this has to come
    // after the write.
    sodium_memzero(fresh.data(), fresh.size());
    // Whatever is on disk now counts: another instance may have won the race to create it.
    return readKey();
}

std::string seal(const std::string& text, const Key& secret)
{
    // Layout: 24 bytes of nonce, 16 of authentication tag, then ciphertext as long as the text. A
    // cookie of 100 bytes gives a box of 140, or 188 Base64 characters.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + text.size());
    unsigned char* nonce = box.data();
    // Reusing a nonce under the same key would break secretbox, so each sealing draws a new one.
    // It is no secret and travels in front of the box.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(text.data()),
        text.size(), nonce, secret.data());

    std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating zero, which must not end up in the stored value.
    encoded.resize(encoded.find('\0'));
    return std::string(marker) + encoded;
}

std::string unseal(std::string_view encoded)
{
    if (encoded.empty())
        return {};
    std::vector<unsigned char> box(encoded.size());
    size_t length = 0;
    // The minimum of 40 bytes keeps the subtractions below from wrapping around; exactly 40 is a
    // sealed empty text.
    if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &length, nullptr,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return {};
    const auto secret = readKey();
    if (!secret)
        return {};
    const unsigned char* nonce = box.data();
    const size_t sealedLength = length - crypto_secretbox_NONCEBYTES;
    std::string text(sealedLength - crypto_secretbox_MACBYTES, '\0');
    // Opening also checks the tag, so a changed byte or another key fails here instead of yielding
    // garbled text.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(text.data()), nonce + crypto_secretbox_NONCEBYTES,
            sealedLength, nonce, secret->data())
        != 0)
        return {};
    return text;
}

} // namespace

std::string cookieKeyPath()
{
    return support::userConfigHome() + "/mirevan/key";
}

std::string readStoredCookie(const std::string& configDirectory)
{
    const std::string value = readIniValue(configIniPath(configDirectory), section, key);
    // A value in the clear is not one this program stored: anyone who can write the file could
    // hand the program a session of their own.
    if (!value.starts_with(marker) || sodium_init() < 0)
        return {};
    // A cookie with a control character in it would put a header of its own into a request.
    return web::withoutUnsafeCookies(unseal(std::string_view(value).substr(marker.size())));
}

bool writeStoredCookie(const std::string& configDirectory, const std::string& cookie)
{
    if (sodium_init() < 0)
        return false;
    const auto secret = readOrCreateKey();
    if (!secret)
        return false;
    // The `&&` keeps the cookie from being sealed or written when the directory cannot be made.
    return support::createDirectories(configDirectory, 0700)
        && writeIniValue(configIniPath(configDirectory), section, key, seal(cookie, *secret));
}

bool forgetStoredCookie(const std::string& configDirectory)
{
    // An empty value lacks the marker and so reads as no login. The key file stays, and the next
    // login is sealed with it.
    return writeIniValue(configIniPath(configDirectory), section, key, "");
}

} // namespace mirevan::account
