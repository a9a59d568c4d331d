/*
 * Hands out a request body piece by piece across its segments. read keeps its place in index_ and
 * offset_, so each call continues where the last one ended and the body can be read through once.
 * Piece borders are worked out anew for each segment, and no call crosses one.
 */
#include "web/UploadBody.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace mirevan::web {

namespace {

constexpr size_t pieceSize = 2048;

// Where the piece that holds byte `offset` of a `size`-byte body ends.
size_t pieceEnd(size_t offset, size_t size)
{
    // For 5000 bytes the remainder is 904, so the pieces are 904, 2048 and 2048; offset 1000 lies
    // in the second, which ends at 2952.
    const size_t first = size % pieceSize;
    if (offset < first)
        return first;
    return std::min(size, first + ((offset - first) / pieceSize + 1) * pieceSize);
}

} // namespace

std::vector<size_t> uploadPieces(size_t length)
{
    std::vector<size_t> pieces;
    for (size_t offset = 0; offset < length;) {
        const size_t end = pieceEnd(offset, length);
        pieces.push_back(end - offset);
        offset = end;
    }
    return pieces;
}

UploadBody::UploadBody(std::string bytes)
{
    segments_.push_back({std::move(bytes), -1, 0});
}

UploadBody::UploadBody(std::string_view prefix, int fd, size_t fileSize, std::string_view suffix)
    : file_(fd)
{
    segments_.push_back({std::string(prefix), -1, 0});
    segments_.push_back({{}, fd, fileSize});
    segments_.push_back({std::string(suffix), -1, 0});
}

size_t UploadBody::total() const
{
    size_t sum = 0;
    for (const Segment& segment : segments_)
        sum += segment.size();
    return sum;
}

size_t UploadBody::read(char* out, size_t capacity)
{
    // A loop, because empty segments such as a blank prefix must be passed over too: their 0 bytes
    // would read as the end of the body.
    while (index_ < segments_.size() && offset_ == segments_[index_].size()) {
        ++index_;
        offset_ = 0;
    }
    if (index_ == segments_.size())
        return 0;
    Segment& segment = segments_[index_];
    // With a capacity of 500, a 904-byte piece goes out as 500 and then 404.
    const size_t count = std::min(capacity, pieceEnd(offset_, segment.size()) - offset_);
    if (segment.fd < 0) {
        std::memcpy(out, segment.bytes.data() + offset_, count);
    } else {
        const ssize_t n = ::pread(segment.fd, out, count, static_cast<off_t>(offset_));
        // A short read counts as failure because total() includes the full fileSize; offset_ is
        // left unchanged.
        if (n != static_cast<ssize_t>(count))
            return readFailed; // the file shrank or failed under us
    }
    offset_ += count;
    return count;
}

} // namespace mirevan::web
