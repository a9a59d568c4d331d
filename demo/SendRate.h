#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace mirevan::demo {

// A cap on the bytes per second that all responses together send, as a slow link would have
// it; 0 is no cap. Each piece of a body takes the next free slot of the shared line.
class SendRate
{
public:
    explicit SendRate(std::uint64_t bytesPerSecond = 0);

    bool limited() const { return bytesPerSecond_ > 0; }
    // How much to send at a time, so that the line's slots stay short.
    size_t pieceSize() const;
    // Returns when `bytes` more may have gone out.
    void take(size_t bytes);

private:
    std::uint64_t bytesPerSecond_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point lineFree_ {};
};

} // namespace mirevan::demo
