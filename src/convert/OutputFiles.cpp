#include "convert/OutputFiles.h"

#include "support/TextRules.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace mirevan::convert {

namespace {

constexpr std::array<std::string_view, 4> extensions {".MP4", ".FLV", ".MKV", ".TS"};

// ".MP4", ".FLV", ".MKV" or ".TS".
std::string_view extensionOf(OutputFormat format)
{
    return extensions.at(static_cast<size_t>(format));
}

// Where the extension of a path's file name begins; the path's end when it has none.
size_t extensionAt(std::string_view path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) ? dot : path.size();
}

// The longest file name the file system of `directory` takes, in bytes.
size_t nameLimit(const std::string& directory)
{
    const long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// `text` cut to at most `bytes` bytes, on a UTF-8 character boundary.
std::string_view cutToBytes(std::string_view text, size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
        --bytes;
    return text.substr(0, bytes);
}

// The permissions a file that the transcoder made itself would have: 0666 less the umask.
mode_t newFileMode()
{
    static const mode_t mode = [] {
        // Read, not set and set back, as umask() would: other threads may be making files.
        unsigned mask = 022;
        if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status) != nullptr) {
                if (std::sscanf(line, "Umask: %o", &mask) == 1)
                    break;
            }
            std::fclose(status);
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// What the temporary files' names begin with; their random part follows.
const std::string temporaryPrefix = std::string(support::ownFilePrefix) + "partial-";

// Whether `name` is one of the batch's temporary files: the prefix, six letters or digits, an
// output extension.
bool isTemporaryName(std::string_view name)
{
    if (!name.starts_with(temporaryPrefix) || name.size() < temporaryPrefix.size() + 6)
        return false;
    const std::string_view random = name.substr(temporaryPrefix.size(), 6);
    const std::string_view extension = name.substr(temporaryPrefix.size() + 6);
    return std::ranges::all_of(random, [](unsigned char c) { return std::isalnum(c) != 0; })
        && std::ranges::find(extensions, extension) != extensions.end();
}

} // namespace

std::optional<OutputFormat> outputFormatAt(int index)
{
    if (index < 0 || index >= static_cast<int>(extensions.size()))
        return std::nullopt;
    return static_cast<OutputFormat>(index);
}

std::string_view outputFormatName(OutputFormat format)
{
    return extensionOf(format).substr(1);
}

std::string outputPath(std::string_view directory, std::string_view name, int serial, OutputFormat format)
{
    std::string path
        = std::string(directory) + "/" + support::lessonFileName(name, serial) + std::string(extensionOf(format));
    if (!path.starts_with('/'))
        path.insert(0, "./");
    return path;
}

std::optional<std::string> outputDirectoryProblem(const std::string& directory)
{
    // A temporary file as the batch makes them: what it would meet is what this finds.
    const TemporaryOutput probe = makeTemporaryOutput(directory + "/probe.MP4");
    if (probe.path.empty())
        return std::string(std::strerror(errno));
    ::unlink(probe.path.c_str());
    return std::nullopt;
}

std::string_view gradeFolderName(int grade)
{
    static constexpr std::array<std::string_view, 6> names {"一年级", "二年级", "三年级", "四年级", "五年级", "六年级"};
    return grade >= 1 && grade <= 6 ? names[static_cast<size_t>(grade - 1)] : std::string_view();
}

std::string fittedPath(const std::string& path, const std::set<std::string>& taken)
{
    const size_t slash = path.rfind('/');
    const size_t extension = extensionAt(path);
    const std::string directory = path.substr(0, slash + 1);
    const std::string_view stem = std::string_view(path).substr(slash + 1, extension - slash - 1);
    const std::string_view suffix = std::string_view(path).substr(extension);
    const size_t limit = nameLimit(directory);
    const auto named = [&](int number) {
        const std::string numbered = number < 2 ? "" : " (" + std::to_string(number) + ")";
        if (stem.size() + numbered.size() + suffix.size() <= limit)
            return directory + std::string(stem) + numbered + std::string(suffix);
        const size_t kept = limit - std::min(limit, suffix.size() + std::max<size_t>(numbered.size(), 4));
        return directory + std::string(cutToBytes(stem, kept)) + numbered + std::string(suffix);
    };
    std::string candidate = named(1);
    for (int number = 2; taken.contains(candidate); ++number)
        candidate = named(number);
    return candidate;
}

TemporaryOutput makeTemporaryOutput(const std::string& outputPath)
{
    const size_t slash = outputPath.rfind('/');
    const std::string extension = outputPath.substr(extensionAt(outputPath));
    std::string name = outputPath.substr(0, slash == std::string::npos ? 0 : slash + 1) + std::string(temporaryPrefix)
        + "XXXXXX" + extension;
    support::FileDescriptor fd(::mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    ::flock(fd.get(), LOCK_EX);
    ::fchmod(fd.get(), newFileMode());
    return {std::move(name), std::move(fd)};
}

void removeStaleTemporaryFiles(const std::string& directory, const timespec& before)
{
    const support::DirectoryStream entries(::opendir(directory.c_str()));
    if (!entries)
        return;
    const int folder = ::dirfd(entries.get());
    while (const dirent* entry = ::readdir(entries.get())) {
        if (!isTemporaryName(entry->d_name))
            continue;
        struct stat info = {};
        const support::FileDescriptor file(
            ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)
            || std::tie(info.st_mtim.tv_sec, info.st_mtim.tv_nsec) >= std::tie(before.tv_sec, before.tv_nsec))
            continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(folder, entry->d_name, 0);
    }
}

} // namespace mirevan::convert
