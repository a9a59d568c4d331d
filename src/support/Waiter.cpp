#include "support/Waiter.h"

namespace mirevan::support {

void BlockingWaiter::waitUntil(const std::function<bool()>& finished, std::optional<std::chrono::milliseconds> timeout)
{
    // The condition is tested under the lock that wake() takes, so no wake between a test and
    // the wait is lost.
    std::unique_lock lock(mutex_);
    if (!timeout) {
        woken_.wait(lock, finished);
        return;
    }
    woken_.wait_for(lock, *timeout, finished);
}

void BlockingWaiter::wake()
{
    std::lock_guard lock(mutex_);
    woken_.notify_all();
}

} // namespace mirevan::support
