/*
 * Runs small tasks through TaskPool::run, which takes the task, the limit of tasks at once, their
 * count and a waiter, and hands each task its number from 1 on. Tasks work on other threads than
 * the caller's, so what they share is atomic or under a mutex. The tests then cover stop, pause
 * and resume called during a run, the timed wait, and shutdown in a child process.
 */
#include "support/TaskPool.h"

#include "support/Waiter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mirevan::support;
using namespace std::chrono_literals;

TEST(TaskPoolTest, LimitOneRunsTasksOneAfterAnother)
{
    BlockingWaiter waiter;
    TaskPool pool;
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    pool.run(
        [&](int number) {
            {
                std::lock_guard lock(mutex);
                events.push_back("start " + std::to_string(number));
                threads.push_back(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(20ms);
            std::lock_guard lock(mutex);
            events.push_back("end " + std::to_string(number));
            return 0;
        },
        1, 3, waiter);
    // With a limit of 1 each end must come before the next start, and the last end before run()
    // returns.
    EXPECT_EQ(events, (std::vector<std::string> {"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}));
    ASSERT_EQ(threads.size(), 3u);
    // Only the caller's thread is ruled out; whether tasks share a thread is left open.
    for (const std::thread::id id : threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(TaskPoolTest, NeverMoreThanTheLimit)
{
    BlockingWaiter waiter;
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    std::atomic<int> done = 0;
    {
        // The pool lives in an inner scope so that its destructor has waited for the last task
        // before the counters are checked. The counters are declared outside because that task
        // still writes to them.
        TaskPool pool;
        pool.run(
            [&](int) {
                const int now = ++running;
                // Raises the maximum without a lock: a failed exchange reloads `seen`, and the
                // loop ends once another task has stored a value at least as high as `now`.
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) { }
                std::this_thread::sleep_for(15ms);
                --running;
                ++done;
                return 0;
            },
            2, 7, waiter);
        // The run may return with one task still at work; the pool waits for it when it goes.
    }
    EXPECT_EQ(done.load(), 7);
    // Exactly 2, not just at most 2: the run must also use the places it is given.
    EXPECT_EQ(most.load(), 2);
}

TEST(TaskPoolTest, NothingToRun)
{
    BlockingWaiter waiter;
    TaskPool pool;
    bool called = false;
    // A count of zero or below starts no task, and run() still returns the seconds it took.
    for (const int count : {0, -3}) {
        const double seconds = pool.run(
            [&](int) {
                called = true;
                return 0;
            },
            1, count, waiter);
        EXPECT_GE(seconds, 0);
        EXPECT_LT(seconds, 1);
    }
    EXPECT_FALSE(called);
}

TEST(TaskPoolTest, StopEndsTheRunAndTheNextRunClearsIt)
{
    BlockingWaiter waiter;
    TaskPool pool;
    std::atomic<int> started = 0;
    pool.run(
        [&](int) {
            ++started;
            // Called from inside the first task, so with a limit of 1 the stop is known before a
            // second could start.
            pool.stop();
            return 0;
        },
        1, 5, waiter);
    EXPECT_EQ(started.load(), 1);

    started = 0;
    pool.run(
        [&](int) {
            ++started;
            return 0;
        },
        1, 3, waiter);
    EXPECT_EQ(started.load(), 3);
}

TEST(TaskPoolTest, PauseHoldsTheNextTaskUntilResume)
{
    BlockingWaiter waiter;
    TaskPool pool;
    std::atomic<int> started = 0;
    std::thread resumer;
    pool.run(
        [&](int number) {
            ++started;
            if (number == 1) {
                // The task pauses the pool before it returns, so the pause already holds when its
                // place becomes free. Resuming needs a thread of its own, because the test's
                // thread is blocked in run().
                pool.pause();
                resumer = std::thread([&] {
                    std::this_thread::sleep_for(50ms);
                    EXPECT_EQ(started.load(), 1); // a free place, but paused
                    pool.resume();
                });
            }
            return 0;
        },
        1, 3, waiter);
    // Tasks 2 and 3 need the resume, so by the time run() returns the thread has been started and
    // can be joined.
    resumer.join();
    EXPECT_EQ(started.load(), 3);
}

TEST(TaskPoolTest, PumpedWaitTakesItsUnit)
{
    using std::chrono::milliseconds;
    // Units 0 to 3 are milliseconds, seconds, minutes and hours; unit 7 makes 3 into 3 * 7 = 21
    // ms. A negative duration waits not at all. A missing one does the same in seconds, but in
    // unit 0 it gives no limit.
    const struct
    {
        std::optional<int> duration;
        long long unit;
        std::optional<milliseconds> wait;
    } cases[] = {
        {250, 0, milliseconds(250)}, {2, 1, milliseconds(2000)}, {2, 2, milliseconds(120000)},
        {1, 3, milliseconds(3600000)}, {3, 7, milliseconds(21)}, // any other unit is that many milliseconds
        {-5, 1, milliseconds(0)}, {std::nullopt, 1, milliseconds(0)},
        {std::nullopt, 0, std::nullopt}, // for practically ever
    };
    for (const auto& c : cases)
        EXPECT_EQ(pumpedWaitDuration(c.duration, c.unit), c.wait) << c.duration.value_or(-1) << " in " << c.unit;

    BlockingWaiter waiter;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpedWait(waiter, 300, 0));
    // Only the lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(TaskPoolTest, ShutdownEndsTheProgramWithZero)
{
    // shutdown() ends the whole process, so it runs in a forked child and the parent reads the
    // exit status.
    const pid_t child = ::fork();
    if (child == 0) {
        TaskPool pool;
        pool.shutdown();
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
