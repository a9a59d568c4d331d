#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace mirevan::support {

class Waiter;

// Runs numbered tasks, each on a worker thread of its own, at most `limit` at once, while the
// thread that started them waits on a Waiter (the window's goes on processing window events).
// The waits are woken when a task returns and by pause, resume and stop: nothing polls.
class TaskPool
{
public:
    // Takes the task number, 1 for the first; its result, the worker's exit code, goes unread.
    using Task = std::function<int(int taskNumber)>;

    TaskPool() = default;
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // Waits for the workers still at work.
    ~TaskPool();

    // Runs tasks 1 to `count` (none when 0 or less). Returns after the last task has started and
    // fewer than `limit` are running (with limit 1: after the last has ended); the seconds the
    // run took. A task whose thread cannot be made counts as failed and is not waited for.
    double run(const Task& task, int limit, int count, Waiter& waiter);
    void pause();
    void resume();
    // Starts no further task; those running run to their end. Any thread may call it.
    void stop();
    // Lets the worker threads go and ends the program with exit code 0.
    [[noreturn]] void shutdown();

private:
    void taskDone();
    void wake();
    void joinWorkers();

    std::atomic<int> running_ {0};
    std::atomic<bool> paused_ {false};
    std::atomic<bool> stopped_ {false};
    std::atomic<Waiter*> waiting_ {nullptr}; // the waiter of the run in progress
    std::vector<std::thread> workers_;
};

// How long pumpedWait waits: `duration` in `unit` (0 or omitted: milliseconds, 1 seconds, 2
// minutes, 3 hours, any other value: that many milliseconds); nullopt, for ever, with neither
// given. A negative duration is no wait.
std::optional<std::chrono::milliseconds> pumpedWaitDuration(std::optional<int> duration, long long unit);

// Waits on `waiter` for the duration in a unit code, as pumpedWaitDuration reads it; the window's
// waiter processes window events meanwhile. Returns true.
bool pumpedWait(Waiter& waiter, std::optional<int> duration = std::nullopt, long long unit = 0);

} // namespace mirevan::support
