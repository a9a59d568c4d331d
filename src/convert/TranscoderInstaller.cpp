/*
 * Puts the transcoder in place under the data directory and checks it by size and SHA-256.
 * ensureTranscoder returns at once when the present file passes; otherwise it asks the user,
 * downloads to a temporary name, runs the same check on that file and renames it. The prompts
 * carry both the dialogue with the user and the download itself, so this code is tied to no front
 * end.
 */
#include "convert/TranscoderInstaller.h"

#include "convert/TranscoderAgent.h"
#include "support/FileDescriptor.h"
#include "support/FilePlaces.h"
#include "support/ShopProfile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace mirevan::convert {

namespace {

// Owns the OpenSSL context so that the early returns of sha256Of free it too; copying is off
// because two owners would free it twice.
struct DigestContext
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    DigestContext() = default;
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

// The file's SHA-256 in lower-case hexadecimal; empty when it cannot be read.
std::string sha256Of(int fd)
{
    DigestContext digest;
    if (digest.context == nullptr || EVP_DigestInit_ex(digest.context, EVP_sha256(), nullptr) != 1)
        return {};
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return {};
        }
        if (count == 0)
            break;
        EVP_DigestUpdate(digest.context, buffer.data(), static_cast<size_t>(count));
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.context, value, &length) != 1)
        return {};
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", value[i]);
        hex += pair;
    }
    return hex;
}

std::string lowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

std::string transcoderDirectory(const std::string& dataDirectory)
{
    return dataDirectory + "/mzbh";
}

std::string transcoderPath(const std::string& dataDirectory)
{
    return transcoderDirectory(dataDirectory) + "/M3U8";
}

bool transcoderIntact(const std::string& path, std::uint64_t expectedSize, const std::string& expectedSha256)
{
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the fstat test then
    // rejects it as not a regular file.
    support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info = {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || static_cast<std::uint64_t>(info.st_size) != expectedSize)
        return false;
    // Hashing reads the whole file, so it comes after the cheap size test.
    const std::string digest = sha256Of(file.get());
    // An empty digest means that hashing failed, and must not pass by equalling an empty expected
    // value.
    return !digest.empty() && digest == lowerCase(expectedSha256);
}

bool ensureTranscoder(const support::ShopProfile& shop, const std::string& dataDirectory, const InstallPrompts& prompts)
{
    const std::string path = transcoderPath(dataDirectory);
    const std::string sha256(shop.transcoderSha256);
    if (transcoderIntact(path, shop.transcoderSize, sha256))
        return true;
    if (!prompts.confirmInstall())
        return false;
    prompts.downloadStarting();

    support::createDirectories(transcoderDirectory(dataDirectory), 0755);
    // Downloaded beside its place and put there only once it has passed the test.
    std::string temporary = path + ".download-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    // The chain stops at the first failure, so the file is renamed only after it has passed. chmod
    // is needed because mkostemp creates files with mode 0600. Both names lie in one directory, so
    // rename replaces an old transcoder in a single step and no half-written file appears at the
    // final path.
    const bool installed = prompts.download(std::string(shop.transcoderUrl), temporary, shop.transcoderSize)
        && transcoderIntact(temporary, shop.transcoderSize, sha256) && ::chmod(temporary.c_str(), 0755) == 0
        && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!installed) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Its name on the web is learnt now, while its user waits anyway, not before a lesson.
    transcoderUserAgent(path);
    prompts.installed();
    return true;
}

} // namespace mirevan::convert
