#pragma once

#include <dirent.h>

#include <memory>
#include <string_view>
#include <utility>

namespace mirevan::support {

// An owned file descriptor, closed once.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : fd_(fd)
    { }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept
        : fd_(other.release())
    { }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    ~FileDescriptor();

    int get() const { return fd_; }
    // Hands the descriptor to a new owner.
    int release() { return std::exchange(fd_, -1); }
    // Closes now; false when close() reports an error, such as a failed write-back.
    bool close();

private:
    int fd_ = -1;
};

struct CloseDirectory
{
    void operator()(DIR* entries) const { ::closedir(entries); }
};
// An open directory's entries (opendir, fdopendir), closed once.
using DirectoryStream = std::unique_ptr<DIR, CloseDirectory>;

// Writes all bytes, going on after interrupted and partial writes; false on an error.
bool writeAll(int fd, std::string_view bytes);

} // namespace mirevan::support
