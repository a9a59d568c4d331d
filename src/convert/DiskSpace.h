#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirevan::convert {

// A batch stops rather than fill a disk: a lesson that fails for want of space, or one about to
// start where less room is left than a lesson takes, would only be followed by more of the same.

// The output folder that had no room, what was left in it, and what a lesson needed when the
// check before it found too little (0 when a write failed for want of space).
struct DiskFull
{
    std::string directory;
    std::uint64_t freeBytes = 0;
    std::uint64_t neededBytes = 0;
};

// The bytes an unprivileged user may still write in `directory`'s file system; nullopt when it
// cannot be told.
std::optional<std::uint64_t> freeBytes(const std::string& directory);

// The room a batch wants before each lesson: as much as the largest lesson it has written, and
// never less than leastRoom.
class DiskRoom
{
public:
    static constexpr std::uint64_t leastRoom = std::uint64_t {64} << 20;

    void lessonWritten(std::uint64_t bytes);
    // What is short in `directory` before a lesson starts; nullopt when there is room, or when it
    // cannot be told.
    std::optional<DiskFull> shortage(const std::string& directory) const;

private:
    std::uint64_t largest_ = 0;
};

} // namespace mirevan::convert
