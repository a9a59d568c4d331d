/*
 * Fetches one URL into a file with a handle made for that single call. downloadFile() opens the
 * file first, then lets libcurl run the whole transfer, during which onBody() writes each piece
 * and onProgress() asks the caller whether to go on. Both callbacks work on one Transfer on
 * downloadFile()'s stack, and its tooLarge flag tells downloadFile() why onBody() stopped.
 */
#include "web/FileDownload.h"

#include "support/FileDescriptor.h"
#include "web/CurlHandles.h"
#include "web/TransferLimits.h"
#include "web/WireRequest.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirevan::web {

namespace {

struct Transfer
{
    int fd;
    const DownloadProgress* progress;
    std::optional<std::uint64_t> maxBytes;
    std::uint64_t written = 0;
    bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* state)
{
    auto& transfer = *static_cast<Transfer*>(state);
    const size_t length = size * count;
    // Counted before the write, so the piece that crosses the limit never reaches the file.
    transfer.written += length;
    if (transfer.maxBytes && transfer.written > *transfer.maxBytes) {
        transfer.tooLarge = true;
        return 0; // ends the transfer
    }
    return support::writeAll(transfer.fd, std::string_view(data, length)) ? length : 0;
}

int onProgress(void* state, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t)
{
    const auto& transfer = *static_cast<Transfer*>(state);
    if (transfer.progress == nullptr || !*transfer.progress)
        return 0;
    return (*transfer.progress)(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total)) ? 0 : 1;
}

WebResult fileFailure(const char* what, const std::string& path)
{
    return {CURLE_WRITE_ERROR, 0, std::string(what) + " " + path + ": " + std::strerror(errno)};
}

} // namespace

WebResult downloadFile(const std::string& url, const std::string& path, const DownloadProgress& progress,
    std::optional<std::uint64_t> maxBytes)
{
    CurlEasy handle;
    if (!handle)
        return curlResult(CURLE_FAILED_INIT);
    // The file is emptied before the request goes out, so a failed download leaves it empty or
    // with the part that came.
    support::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0)
        return fileFailure("cannot create", path);
    Transfer transfer {file.get(), &progress, maxBytes};

    CurlList headers;
    for (const char* line : {"Accept: */*", "Accept-Language: zh-cn", "Cache-Control: no-cache", "Pragma: no-cache",
             "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)"}) {
        if (!headers.append(line))
            return curlResult(CURLE_OUT_OF_MEMORY);
    }
    CURL* curl = handle.get();
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps only the pointers to the header list and the error buffer, so both must live
    // until curl_easy_perform() returns.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    if (maxBytes) {
        // An announced length beyond it ends the transfer before the body; a server that drips
        // the bytes cannot hold it for longer than a slow line would take.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*maxBytes));
        // For a limit of 16 MiB at 16 KiB/s this gives 60 + 1024 = 1084 seconds; the cap of 86400
        // seconds, one day, also keeps the milliseconds within a 32-bit long.
        const auto seconds = 60 + *maxBytes / slowLineBytesPerSecond;
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::uint64_t>(seconds, 86400) * 1000));
    }
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    applyTimeouts(curl, std::chrono::seconds(30), std::chrono::seconds(60));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(curl);
    // Tested before the code, which for a stop in onBody() would only say that writing failed.
    if (transfer.tooLarge)
        return {CURLE_FILESIZE_EXCEEDED, 0, "more than the expected " + std::to_string(*maxBytes) + " bytes"};
    if (code != CURLE_OK)
        return curlResult(code, error);
    // close() can report a write error that the writes themselves did not, so success waits for
    // it.
    if (!file.close())
        return fileFailure("cannot write", path);
    return {};
}

} // namespace mirevan::web
