#pragma once

#include "support/FileDescriptor.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::web {

// The pieces in which a body of `length` bytes goes out: the remainder of a division by 2048
// first (when not 0), then pieces of exactly 2048 bytes.
std::vector<size_t> uploadPieces(size_t length);

// A request body made of segments (bytes, or a file read as it goes), each sent in the pieces of
// uploadPieces.
class UploadBody
{
public:
    explicit UploadBody(std::string bytes);
    // The file's content between `prefix` and `suffix`; the body owns `fd`.
    UploadBody(std::string_view prefix, int fd, size_t fileSize, std::string_view suffix);
    UploadBody(const UploadBody&) = delete;
    UploadBody& operator=(const UploadBody&) = delete;

    size_t total() const;
    // Up to `capacity` bytes of the current piece into `out`: 0 at the end, and `readFailed` when
    // the file cannot be read.
    static constexpr size_t readFailed = static_cast<size_t>(-1);
    size_t read(char* out, size_t capacity);

private:
    struct Segment
    {
        std::string bytes;
        int fd;
        size_t fileSize;
        size_t size() const { return fd >= 0 ? fileSize : bytes.size(); }
    };

    std::vector<Segment> segments_;
    support::FileDescriptor file_; // the file segment's, when there is one
    size_t index_ = 0;
    size_t offset_ = 0;
};

} // namespace mirevan::web
