#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::hls {

// Bytes as they arrived, in the pieces they came in: what is read goes from the front, and no
// large block is ever grown, copied or left to the allocator.
class ArrivedBytes
{
public:
    size_t size() const { return size_; }
    void append(std::string_view bytes);
    // The first `count` bytes go.
    void drop(size_t count);
    // The first `count` bytes at the most.
    std::string front(size_t count) const;

private:
    std::vector<std::string> pieces_;
    size_t first_ = 0; // the pieces before it are gone
    size_t skip_ = 0; // bytes of the first piece that are gone
    size_t size_ = 0;
};

} // namespace mirevan::hls
