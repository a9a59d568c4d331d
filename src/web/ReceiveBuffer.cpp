/*
 * Collects bytes that arrive in pieces into one contiguous block. append settles a logical
 * capacity through resize, resize calls map to put memory behind it, and finish cuts the unused
 * tail through unmapBeyond. Growing or trimming may move the block, so a view from bytes() holds
 * only until the next append or finish.
 */
#include "web/ReceiveBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mirevan::web {

ReceiveBuffer::ReceiveBuffer(size_t announced)
    : announced_(announced)
{ }

ReceiveBuffer::~ReceiveBuffer()
{
#ifdef __linux__
    if (data_ != nullptr)
        ::munmap(data_, mapped_);
#else
    std::free(data_);
#endif
}

bool ReceiveBuffer::append(std::string_view piece)
{
    const size_t needed = size_ + piece.size();
    if (capacity_ == 0) {
        // The result is not checked because this only takes room ahead: if it fails, resize below
        // still asks for just the first capacity.
        map(announced_);
        if (!resize(announced_ > 8192 && piece.size() <= 8192 ? 8192 : piece.size()))
            return false;
    }
    if (needed > capacity_) {
        // With 100000 announced and 9000 needed this gives 10800; with 10000 announced it stops at
        // 10000. When 110000 are needed against 100000 announced, it gives 121000.
        const size_t grown = needed < announced_ ? std::min(needed + needed / 5, announced_) : needed + needed / 10;
        if (!resize(std::max(grown, needed)))
            return false;
    }
    std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ += piece.size();
    return true;
}

void ReceiveBuffer::finish()
{
    if (capacity_ - size_ > 4096) {
        unmapBeyond(size_);
        capacity_ = size_;
    }
}

bool ReceiveBuffer::resize(size_t capacity)
{
    if (!map(capacity))
        return false;
    capacity_ = capacity;
    return true;
}

#ifdef __linux__
bool ReceiveBuffer::map(size_t bytes)
{
    static constexpr size_t hugePage = 2u << 20;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. Zero still takes one
    // page, since mmap rejects an empty length.
    const size_t mapped = std::max<size_t>((bytes + page - 1) / page * page, page);
    if (data_ != nullptr && mapped <= mapped_)
        return true; // within the pages already mapped
    void* moved = data_ == nullptr ? ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : ::mremap(data_, mapped_, mapped, MREMAP_MAYMOVE);
    // A failed mremap leaves the old mapping in place, so data_ and mapped_ still describe it.
    if (moved == MAP_FAILED)
        return false;
    if (mapped >= hugePage)
        ::madvise(moved, mapped, MADV_HUGEPAGE); // far fewer page faults for a large body
    data_ = static_cast<char*>(moved);
    mapped_ = mapped;
    return true;
}

void ReceiveBuffer::unmapBeyond(size_t bytes)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t kept = std::max<size_t>((bytes + page - 1) / page * page, page);
    if (data_ != nullptr && kept < mapped_) {
        ::munmap(data_ + kept, mapped_ - kept);
        mapped_ = kept;
    }
}
#else
bool ReceiveBuffer::map(size_t bytes)
{
    if (data_ != nullptr && bytes <= capacity_)
        return true;
    void* moved = std::realloc(data_, std::max<size_t>(bytes, 1));
    if (moved == nullptr)
        return false;
    data_ = static_cast<char*>(moved);
    return true;
}

void ReceiveBuffer::unmapBeyond(size_t bytes)
{
    // If realloc fails, the old block stays valid and is kept.
    if (void* smaller = std::realloc(data_, std::max<size_t>(bytes, 1)))
        data_ = static_cast<char*>(smaller);
}
#endif

} // namespace mirevan::web
