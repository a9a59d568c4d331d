#pragma once

#include <cstddef>
#include <string_view>

namespace mirevan::web {

// A response body held in memory, grown and shrunk by the session's sizing rules: the first
// allocation is the first piece's size, or 8192 bytes when more than that is announced and the
// piece is smaller; it grows to the size needed plus a fifth (never beyond the announced length)
// while below the announced length, and plus a tenth beyond; more than 4096 unused bytes at the
// end are given back.
//
// On Linux it lives in pages of its own: the address space for an announced length is taken at
// once (untouched pages cost no memory), in huge pages where it is large, and mremap moves it
// without copying when it must grow beyond. Elsewhere realloc does the job.
class ReceiveBuffer
{
public:
    // `announced`: the body's Content-Length, 0 when unknown.
    explicit ReceiveBuffer(size_t announced);
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
    ~ReceiveBuffer();

    // False, with the buffer as it was, when out of memory.
    bool append(std::string_view piece);
    // The body is complete: gives back what it does not use.
    void finish();

    std::string_view bytes() const { return {data_, size_}; }
    size_t size() const { return size_; }

private:
    bool resize(size_t capacity);
    bool map(size_t bytes);
    void unmapBeyond(size_t bytes);

    size_t announced_;
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t mapped_ = 0; // address space taken, which may exceed the capacity
};

} // namespace mirevan::web
