/*
 * Closes an owned descriptor and writes whole buffers.
 */
#include "support/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

namespace mirevan::support {

FileDescriptor::~FileDescriptor()
{
    close();
}

bool FileDescriptor::close()
{
    if (fd_ < 0)
        return true;
    const int fd = fd_;
    // Cleared before the call, so a failed close is not tried again on a number the system may
    // have given out anew.
    fd_ = -1;
    return ::close(fd) == 0;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

} // namespace mirevan::support
