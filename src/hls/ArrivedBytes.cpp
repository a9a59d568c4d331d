/*
 * Queues received bytes in pieces: append() adds at the back, drop() frees used pieces from the
 * front, and front() copies out a prefix without consuming it.
 */
#include "hls/ArrivedBytes.h"

#include <utility>

namespace mirevan::hls {

void ArrivedBytes::append(std::string_view bytes)
{
    pieces_.emplace_back(bytes);
    size_ += bytes.size();
}

void ArrivedBytes::drop(size_t count)
{
    // `count` must not exceed size(), or the unsigned size_ wraps.
    size_ -= count;
    // With pieces of 4 and 3 bytes and skip_ at 1, dropping 4 counts 5 from the first piece's
    // start: that piece goes and skip_ becomes 1 in the next.
    for (count += skip_; count > 0 && first_ < pieces_.size() && count >= pieces_[first_].size(); ++first_)
        count -= std::exchange(pieces_[first_], {}).size();
    skip_ = count;
    // Waiting until half the entries are spent keeps the shifting of the rest rare.
    if (first_ * 2 >= pieces_.size()) {
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(first_));
        first_ = 0;
    }
}

std::string ArrivedBytes::front(size_t count) const
{
    std::string bytes;
    size_t from = skip_;
    for (size_t i = first_; i < pieces_.size() && bytes.size() < count; ++i) {
        bytes.append(pieces_[i], from, count - bytes.size());
        from = 0;
    }
    return bytes;
}

} // namespace mirevan::hls
