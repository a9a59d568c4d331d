#include "convert/TranscoderInstaller.h"

#include "support/FileDescriptor.h"
#include "support/ShopProfile.h"
#include "support/WindowToolkit.h"
#include "web/CurlEasy.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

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

struct Transfer
{
    int fd;
    const DownloadProgress* progress;
    bool failed = false;
};

size_t onBody(char* data, size_t size, size_t count, void* state)
{
    auto& transfer = *static_cast<Transfer*>(state);
    if (!writeAll(transfer.fd, std::string_view(data, size * count))) {
        transfer.failed = true;
        return 0;
    }
    return size * count;
}

int onProgress(void* state, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t)
{
    const auto& transfer = *static_cast<Transfer*>(state);
    if (transfer.progress == nullptr || !*transfer.progress)
        return 0;
    return (*transfer.progress)(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total)) ? 0 : 1;
}

} // namespace

std::string transcoderDirectory(const std::string& runDirectory)
{
    return runDirectory + "/mzbh";
}

std::string transcoderPath(const std::string& runDirectory)
{
    return transcoderDirectory(runDirectory) + "/M3U8";
}

bool transcoderIntact(const std::string& path, std::uint64_t expectedSize, const std::string& expectedSha256)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info = {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || static_cast<std::uint64_t>(info.st_size) != expectedSize)
        return false;
    const std::string digest = sha256Of(file.get());
    return !digest.empty() && digest == lowerCase(expectedSha256);
}

int downloadFile(const std::string& url, const std::string& path, const DownloadProgress& progress)
{
    CurlEasy handle;
    if (!handle)
        return -1;
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0)
        return -1;
    Transfer transfer {file.get(), &progress};

    CURL* curl = handle.get();
    curl_slist* headers = nullptr;
    for (const char* line : {"Accept: */*", "Accept-Language: zh-cn", "Cache-Control: no-cache", "Pragma: no-cache",
             "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)"})
        headers = curl_slist_append(headers, line);
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Asked for compressed, handed over decoded: the digest is of the file itself.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode result = curl_easy_perform(curl);
    const bool closed = file.close();
    return result == CURLE_OK && !transfer.failed && closed ? 0 : -1;
}

int ensureTranscoder(WindowToolkit& toolkit, const std::string& runDirectory, const Downloader& download)
{
    const std::string path = transcoderPath(runDirectory);
    const std::string sha256(shopProfile.transcoderSha256);
    if (transcoderIntact(path, shopProfile.transcoderSize, sha256))
        return 1;
    if (toolkit.messageBox(
            "亲，检测到未安装转码运行库，是否自动安装？", MessageBoxFlags::yesNo | MessageBoxFlags::error, "温馨提示：")
        != MessageBoxResult::yes)
        return 0;
    toolkit.messageBox("需要等待提示安装成功！", MessageBoxFlags::warning);

    ::mkdir(transcoderDirectory(runDirectory).c_str(), 0755);
    // Downloaded beside its place and put there only once it has passed the test.
    std::string temporary = path + ".download-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return 0;
    ::close(fd);
    const bool installed = download(std::string(shopProfile.transcoderUrl), temporary)
        && transcoderIntact(temporary, shopProfile.transcoderSize, sha256) && ::chmod(temporary.c_str(), 0755) == 0
        && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!installed) {
        ::unlink(temporary.c_str());
        return 0;
    }
    toolkit.messageBox("安装成功！", MessageBoxFlags::information);
    return 1;
}
