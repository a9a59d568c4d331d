#include "convert/BatchLog.h"

#include "support/FileDescriptor.h"
#include "support/FilePlaces.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <tuple>

namespace mirevan::convert {

namespace {

// "20261216-093512.log" or, for a second batch in the same second, "20261216-093512-2.log".
bool isLogName(const std::string& name)
{
    if (name.size() < 19 || !name.ends_with(".log") || name[8] != '-')
        return false;
    const std::string stem = name.substr(0, name.size() - 4);
    return std::ranges::all_of(stem, [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::string formatTime(std::chrono::system_clock::time_point moment, const char* format)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local = {};
    ::localtime_r(&seconds, &local);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// Removes the oldest logs of `directory` beyond `kept`.
void pruneLogs(const std::filesystem::path& directory, size_t kept)
{
    std::error_code error;
    std::vector<std::tuple<std::filesystem::file_time_type, std::string>> logs;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (isLogName(name) && entry.is_regular_file(error))
            logs.emplace_back(entry.last_write_time(error), name);
    }
    if (logs.size() <= kept)
        return;
    std::ranges::sort(logs);
    for (size_t i = 0; i < logs.size() - kept; ++i)
        std::filesystem::remove(directory / std::get<1>(logs[i]), error);
}

} // namespace

BatchLog::BatchLog(const std::string& directory)
{
    if (directory.empty())
        return;
    support::createDirectories(directory, 0700);
    const std::string stem = directory + "/" + formatTime(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    for (int number = 1; number < 100 && !file_; ++number) {
        const std::string candidate = stem + (number == 1 ? "" : "-" + std::to_string(number)) + ".log";
        support::FileDescriptor fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            return;
        }
        file_.reset(::fdopen(fd.get(), "w"));
        if (file_) {
            fd.release();
            path_ = candidate;
        }
    }
    pruneLogs(directory, kept);
}

BatchLog::~BatchLog() = default;

void BatchLog::write(const std::vector<std::string>& lines)
{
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
        for (const char c : argument)
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

} // namespace mirevan::convert
