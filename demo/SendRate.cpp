/*
 * Paces senders sharing one rate: each books the next stretch of a common timeline under the lock,
 * then sleeps until it ends.
 */
#include "demo/SendRate.h"

#include <algorithm>
#include <thread>

namespace mirevan::demo {

SendRate::SendRate(std::uint64_t bytesPerSecond)
    : bytesPerSecond_(bytesPerSecond)
{ }

size_t SendRate::pieceSize() const
{
    constexpr size_t largest = 64 * 1024;
    // About an eighth of a second's bytes: 80,000 per second gives pieces of 10,000.
    return limited() ? static_cast<size_t>(std::clamp<std::uint64_t>(bytesPerSecond_ / 8, 1024, largest)) : largest;
}

void SendRate::take(size_t bytes)
{
    if (!limited())
        return;
    using namespace std::chrono;
    const auto slot = duration_cast<steady_clock::duration>(
        duration<double>(static_cast<double>(bytes) / static_cast<double>(bytesPerSecond_)));
    steady_clock::time_point end;
    {
        std::lock_guard lock(mutex_);
        // Counting from now after an idle spell keeps unused time from building up into a burst.
        lineFree_ = std::max(lineFree_, steady_clock::now()) + slot;
        end = lineFree_;
    }
    // Sleeps with the lock released, so other senders can book meanwhile.
    std::this_thread::sleep_until(end);
}

} // namespace mirevan::demo
