/*
 * Creates a time-stamped text file for one batch, appends lines to it under a lock, and formats
 * times, rates and commands as text. The constructor does its creating and pruning through one
 * open directory descriptor, so both act on the same folder even if its path is changed meanwhile.
 * When opening fails it keeps the system's reason and leaves the file null, and write then does
 * nothing.
 */
#include "convert/BatchLog.h"

#include "support/FileDescriptor.h"
#include "support/FilePlaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <tuple>

namespace mirevan::convert {

namespace {

bool allDigits(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "20261216-093512.log" or, for a later batch in the same second, "20261216-093512-2.log".
bool isLogName(std::string_view name)
{
    // 19 is the length of the shortest name, so the fixed positions below are in range. In
    // "20261216-093512-2.log", 21 long, the number part is the 2 characters from position 15,
    // "-2".
    if (!name.ends_with(".log") || name.size() < 19 || name[8] != '-')
        return false;
    const std::string_view number = name.substr(15, name.size() - 19);
    return allDigits(name.substr(0, 8)) && allDigits(name.substr(9, 6))
        && (number.empty() || (number.size() <= 3 && number[0] == '-' && allDigits(number.substr(1))));
}

std::string formatTime(std::chrono::system_clock::time_point moment, const char* format)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local = {};
    ::localtime_r(&seconds, &local);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// Removes the oldest logs of the open directory `folder` beyond `kept`: regular files with a
// log's name, nothing a link leads to.
void pruneLogs(int folder, size_t kept)
{
    // fdopendir takes over the descriptor it is given, so it gets a duplicate and `folder` stays
    // usable for fstatat and unlinkat. If it fails, the duplicate is still ours to close.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    const support::DirectoryStream entries(copy >= 0 ? ::fdopendir(copy) : nullptr);
    if (!entries) {
        if (copy >= 0)
            ::close(copy);
        return;
    }
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> logs;
    while (const dirent* entry = ::readdir(entries.get())) {
        struct stat info = {};
        if (isLogName(entry->d_name) && ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode))
            logs.emplace_back(info.st_mtim.tv_sec, info.st_mtim.tv_nsec, entry->d_name);
    }
    if (logs.size() <= kept)
        return;
    // Oldest first by seconds, then nanoseconds, then name. With 23 logs and 20 kept, the first 3
    // go; the return above keeps the unsigned subtraction from wrapping.
    std::ranges::sort(logs);
    for (size_t i = 0; i < logs.size() - kept; ++i)
        ::unlinkat(folder, std::get<2>(logs[i]).c_str(), 0);
}

// Why `directory` takes no log, `error` being what opening it met.
std::string directoryProblem(const std::string& directory, int error)
{
    struct stat info = {};
    // lstat looks at the link itself. It may change errno, which is why the caller's value comes
    // in as `error`.
    if (::lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return directory + ": a link, not a directory";
    return directory + ": " + std::strerror(error);
}

} // namespace

BatchLog::BatchLog(const std::string& directory)
{
    if (directory.empty())
        return;
    support::createDirectories(directory, 0700);
    // The directory itself, not what a link in its place leads to: the logs it prunes are ours.
    const support::FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        problem_ = directoryProblem(directory, errno);
        return;
    }
    const std::string stem = formatTime(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    for (int number = 1; number < 100 && !file_; ++number) {
        const std::string name = stem + (number == 1 ? "" : "-" + std::to_string(number)) + ".log";
        // O_EXCL fails on a name that exists, so two batches started in the same second never
        // share a file: the second one moves on to "-2".
        support::FileDescriptor fd(
            ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            problem_ = directory + ": " + std::strerror(errno);
            return;
        }
        file_.reset(::fdopen(fd.get(), "w"));
        if (file_) {
            // The stream owns the descriptor from here on; without the release it would be closed
            // twice.
            fd.release();
            path_ = directory + "/" + name;
        }
    }
    // Runs after the new log is created, so that log counts towards `kept`.
    pruneLogs(folder.get(), kept);
}

BatchLog::~BatchLog() = default;

void BatchLog::write(const std::vector<std::string>& lines)
{
    // Held for the whole call, so that lines of one call are not mixed with another thread's.
    std::lock_guard lock(mutex_);
    if (!file_)
        return;
    for (const std::string& line : lines) {
        std::fputs(line.c_str(), file_.get());
        std::fputc('\n', file_.get());
    }
    std::fflush(file_.get());
}

std::string logTime(std::chrono::system_clock::time_point moment)
{
    return formatTime(moment, "%Y-%m-%d %H:%M:%S");
}

std::string rateText(std::uint64_t bytesPerSecond)
{
    if (bytesPerSecond % 1024 == 0)
        return std::to_string(bytesPerSecond / 1024) + " KiB/s";
    return std::to_string(bytesPerSecond) + " B/s";
}

std::string commandText(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty())
            text += ' ';
        const bool plain = !argument.empty() && std::ranges::all_of(argument, [](unsigned char c) {
            return std::isalnum(c) != 0
                || std::string_view("-_./:=@%+,").find(static_cast<char>(c)) != std::string_view::npos;
        });
        if (plain) {
            text += argument;
            continue;
        }
        text += '\'';
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
        // quote and opens them again: it's becomes 'it'\''s'. An empty argument comes out as ''.
        for (const char c : argument)
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

} // namespace mirevan::convert
