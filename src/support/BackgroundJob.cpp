#include "support/BackgroundJob.h"

#include "support/Waiter.h"

namespace mirevan::support {

BackgroundJob::BackgroundJob(Waiter& waiter)
    : waiter_(waiter)
{ }

BackgroundJob::~BackgroundJob()
{
    thread_.request_stop();
    waiter_.waitUntil([this] { return !running_; });
}

bool BackgroundJob::start(std::function<void(std::stop_token)> work)
{
    if (running_.exchange(true))
        return false;
    // The thread of the job before has left its work already; this join is short.
    thread_ = std::jthread([this, work = std::move(work)](std::stop_token stop) {
        work(std::move(stop));
        running_ = false;
        waiter_.wake();
    });
    return true;
}

} // namespace mirevan::support
