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

bool waitUnlessStopped(std::chrono::nanoseconds length, std::stop_token stop)
{
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
}

} // namespace mirevan::support
