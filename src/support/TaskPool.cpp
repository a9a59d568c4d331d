#include "support/TaskPool.h"

#include "support/WindowToolkit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

TaskPool::~TaskPool()
{
    releaseWorkers();
}

void TaskPool::releaseWorkers()
{
    // Closing a handle does not end its thread.
    for (std::thread& worker : workers_)
        worker.detach();
    workers_.clear();
}

double TaskPool::run(WindowToolkit& toolkit, const Task& task, int limit, int count)
{
    const auto start = std::chrono::steady_clock::now();
    paused_ = false;
    stopped_ = false;
    limit = std::max(limit, 1);
    waiting_ = &toolkit;

    for (int number = 1; number <= count; ++number) {
        if (stopped_)
            break;
        ++running_;
        try {
            workers_.emplace_back([task, number] { task(number); });
        } catch (const std::system_error&) {
            --running_; // no thread, no task: nothing to wait for
            continue;
        }
        toolkit.waitProcessingEvents([&] { return running_ < limit && (!paused_ || stopped_); });
    }

    releaseWorkers();
    waiting_ = nullptr;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TaskPool::wake()
{
    if (WindowToolkit* toolkit = waiting_)
        toolkit->wakeWaiters();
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
    releaseWorkers();
    // Threads still at work are not waited for: no static destructor may run under them.
    std::fflush(nullptr);
    std::quick_exit(0);
}

bool pumpedWait(WindowToolkit& toolkit, std::optional<int> duration, long long unit)
{
    double multiplier = unit == 0 ? 1 : unit == 1 ? 1000 : unit == 2 ? 60000 : unit == 3 ? 3600000 : unit;
    double amount = duration.value_or(0);
    if (!duration && unit == 0) {
        amount = 18000000;
        multiplier = 18000000;
    }
    const double milliseconds = std::max(0.0, amount * multiplier);
    toolkit.waitProcessingEvents(
        [] { return false; }, std::chrono::milliseconds(static_cast<long long>(std::min(milliseconds, 9e15))));
    return true;
}
