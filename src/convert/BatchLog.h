#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirevan::convert {

// A batch's log, a text file a user can read or send on: when it started and ended, its
// settings, and for each lesson its link, output file, command, final status, time taken and
// the transcoder's last lines. Lines are written as they happen, so that a log of a batch that
// was killed still tells how far it came. Links may carry the user's access, so only its owner
// may read it.
class BatchLog
{
public:
    // How many logs a folder keeps: the newest.
    static constexpr size_t kept = 20;

    // Starts a new log in `directory` (made if need be), named by the time ("20261216-093512.log"),
    // and removes the oldest logs beyond `kept`. No log (and an empty path) when `directory` is
    // empty, is not a directory (a link in its place is not followed) or cannot be written.
    explicit BatchLog(const std::string& directory);
    BatchLog(const BatchLog&) = delete;
    BatchLog& operator=(const BatchLog&) = delete;
    ~BatchLog();

    const std::string& path() const { return path_; }
    // Why there is no log though one was asked for, in the system's words; empty otherwise.
    const std::string& problem() const { return problem_; }
    // Writes `lines` as they are, each with its line end, and flushes them. Any thread.
    void write(const std::vector<std::string>& lines);

private:
    struct CloseFile
    {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    std::string path_;
    std::string problem_;
    std::mutex mutex_;
    std::unique_ptr<std::FILE, CloseFile> file_;
};

// The local time of `moment` as "2026-12-16 09:35:12".
std::string logTime(std::chrono::system_clock::time_point moment);
// A rate in bytes per second as given: "1536 KiB/s" for whole KiB, "1 B/s" otherwise.
std::string rateText(std::uint64_t bytesPerSecond);
// A command as a shell would take it back: each argument quoted where it needs to be.
std::string commandText(const std::vector<std::string>& arguments);

} // namespace mirevan::convert
