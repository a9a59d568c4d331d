#include "support/TaskPool.h"

#include "support/Waiter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace mirevan::support {

TaskPool::~TaskPool()
{
    joinWorkers();
}

void TaskPool::joinWorkers()
{
    for (std::thread& worker : workers_)
        worker.join();
    workers_.clear();
}

double TaskPool::run(const Task& task, int limit, int count, Waiter& waiter)
{
    const auto start = std::chrono::steady_clock::now();
    joinWorkers(); // those a previous run left at work
    paused_ = false;
    stopped_ = false;
    limit = std::max(limit, 1);
    waiting_ = &waiter;

    for (int number = 1; number <= count; ++number) {
        if (stopped_)
            break;
        ++running_;
        try {
            workers_.emplace_back([this, task, number] {
                task(number);
                taskDone();
            });
        } catch (const std::system_error&) {
            --running_; // no thread, no task: nothing to wait for
            continue;
        }
        waiter.waitUntil([&] { return running_ < limit && (!paused_ || stopped_); });
    }

    waiting_ = nullptr;
    // With nothing at work every worker has returned: join them now rather than at the next run.
    if (running_ == 0)
        joinWorkers();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TaskPool::wake()
{
    if (Waiter* waiter = waiting_)
        waiter->wake();
}

void TaskPool::pause()
{
    paused_ = true;
    wake();
}

void TaskPool::resume()
{
    paused_ = false;
    wake();
}

void TaskPool::stop()
{
    stopped_ = true;
    wake();
}

void TaskPool::taskDone()
{
    --running_;
    wake();
}

void TaskPool::shutdown()
{
    // Threads still at work are not waited for: no static destructor may run under them.
    for (std::thread& worker : workers_)
        worker.detach();
    workers_.clear();
    std::fflush(nullptr);
    std::quick_exit(0);
}

std::optional<std::chrono::milliseconds> pumpedWaitDuration(std::optional<int> duration, long long unit)
{
    if (!duration && unit == 0)
        return std::nullopt;
    const double multiplier = unit == 0 ? 1 : unit == 1 ? 1000 : unit == 2 ? 60000 : unit == 3 ? 3600000 : unit;
    const double milliseconds = std::max(0.0, duration.value_or(0) * multiplier);
    // Beyond a thousand years is for ever; clocks cannot count that far ahead.
    if (milliseconds > 3.2e13)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(milliseconds));
}

bool pumpedWait(Waiter& waiter, std::optional<int> duration, long long unit)
{
    waiter.waitUntil([] { return false; }, pumpedWaitDuration(duration, unit));
    return true;
}

} // namespace mirevan::support
