#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

class WindowToolkit;

// Runs numbered tasks, each on a worker thread of its own, at most `limit` at once, while the
// window's thread goes on processing window events. Every task must call taskDone() as its last
// action. The waits are woken by taskDone, pause, resume and stop: nothing polls.
class TaskPool
{
public:
    using Task = std::function<int(int taskNumber)>;

    TaskPool() = default;
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool();

    // Runs tasks 1 to `count` (none when 0 or less); on the window's thread. Returns after the
    // last task has started and fewer than `limit` are running (with limit 1: after the last has
    // ended); the seconds the run took. A task whose thread cannot be made counts as failed and
    // is not waited for.
    double run(WindowToolkit& toolkit, const Task& task, int limit, int count);
    void pause();
    void resume();
    // Starts no further task; those running run to their end.
    void stop();
    void taskDone();
    // Lets the worker threads go and ends the program with exit code 0.
    [[noreturn]] void shutdown();

private:
    void wake();
    void releaseWorkers();

    std::atomic<int> running_ {0};
    std::atomic<bool> paused_ {false};
    std::atomic<bool> stopped_ {false};
    std::atomic<WindowToolkit*> waiting_ {nullptr}; // the toolkit of the run in progress
    std::vector<std::thread> workers_;
};

// Waits while processing window events: `duration` in `unit` (0 or omitted: milliseconds, 1
// seconds, 2 minutes, 3 hours, any other value: that many milliseconds); with neither given, for
// practically ever. Returns true.
bool pumpedWait(WindowToolkit& toolkit, std::optional<int> duration = std::nullopt, long long unit = 0);
