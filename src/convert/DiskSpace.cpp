/*
 * Compares the space left in a folder's file system with the largest lesson size reported so far,
 * a figure that only grows.
 */
#include "convert/DiskSpace.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace mirevan::convert {

std::optional<std::uint64_t> freeBytes(const std::string& directory)
{
    struct statvfs space = {};
    if (::statvfs(directory.c_str(), &space) != 0)
        return std::nullopt;
    // Widened before multiplying, so that a narrower block count cannot overflow: 1000 blocks of
    // 4096 give 4096000 bytes.
    return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

void DiskRoom::lessonWritten(std::uint64_t bytes)
{
    largest_ = std::max(largest_, bytes);
}

std::optional<DiskFull> DiskRoom::shortage(const std::string& directory) const
{
    const auto left = freeBytes(directory);
    const std::uint64_t needed = std::max(largest_, leastRoom);
    if (!left || *left >= needed)
        return std::nullopt;
    return DiskFull {directory, *left, needed};
}

} // namespace mirevan::convert
