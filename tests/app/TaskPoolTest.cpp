/*
 * Runs numbered tasks through a TaskPool next to a real window and checks their order, their
 * limit, stopping, waiting and shutdown. The window's thread calls run() and waits there, while
 * tasks on other threads use the toolkit, which is served by that waiting thread, and report their
 * end with taskDone(). A case records what its tasks did in locals that they capture by reference.
 */
#include "support/TaskPool.h"

#include "app/WindowFixture.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

class TaskPoolTest : public QObject
{
    Q_OBJECT

private slots:
    void limitOneRunsTasksOneAfterAnother();
    void neverMoreThanTheLimit();
    void nothingToRun();
    void stopEndsTheRun();
    void windowStaysResponsiveWhileATaskRuns();
    void pumpedWaitProcessesEvents();
    void shutdownEndsTheProgramWithZero();
};

void TaskPoolTest::limitOneRunsTasksOneAfterAnother()
{
    WindowFixture fixture;
    TaskPool pool;
    // Guards both vectors: tasks push to them from threads other than the one that checks them.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    pool.run(
        fixture.toolkit(),
        [&](int number) {
            {
                std::lock_guard lock(mutex);
                events.push_back("start " + std::to_string(number));
                threads.push_back(std::this_thread::get_id());
            }
            // Leaves a second task time to start too early: its "start 2" would then land before
            // "end 1" and break the exact list below.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // A cell written from the worker: the window's thread serves it while the run waits.
            fixture.toolkit().setText(Control::标签1, std::to_string(number));
            {
                // Recorded before taskDone(), so a task that starts on that report can only come
                // after this end in the list.
                std::lock_guard lock(mutex);
                events.push_back("end " + std::to_string(number));
            }
            pool.taskDone();
            return 0;
        },
        1, 3);
    QCOMPARE(events, (std::vector<std::string> {"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}));
    // Tasks ran in order, so the last write to the label is that of task 3.
    QCOMPARE(fixture.toolkit().text(Control::标签1), std::string("3"));
    QCOMPARE(threads.size(), size_t(3));
    for (const std::thread::id id : threads)
        QVERIFY(id != std::this_thread::get_id());
}

void TaskPoolTest::neverMoreThanTheLimit()
{
    WindowFixture fixture;
    TaskPool pool;
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    std::atomic<int> done = 0;
    pool.run(
        fixture.toolkit(),
        [&](int) {
            const int now = ++running;
            // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop
            // ends once another task has stored as much: with now = 1 and most already 2, nothing
            // is written.
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) { }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            --running;
            ++done;
            pool.taskDone();
            return 0;
        },
        2, 7);
    // The run may return with one task still at work.
    QTRY_COMPARE(done.load(), 7);
    // Exactly 2: a third task at once would give 3, and a pool that ran them one by one would give
    // 1.
    QCOMPARE(most.load(), 2);
}

void TaskPoolTest::nothingToRun()
{
    WindowFixture fixture;
    TaskPool pool;
    bool called = false;
    const double seconds = pool.run(
        fixture.toolkit(),
        [&](int) {
            called = true;
            return 0;
        },
        1, 0);
    QVERIFY(!called);
    QVERIFY(seconds >= 0 && seconds < 1);
}

void TaskPoolTest::stopEndsTheRun()
{
    WindowFixture fixture;
    TaskPool pool;
    std::atomic<int> started = 0;
    // Stops before reporting its end: with a limit of 1 the second task waits for that report, so
    // the stop is already set by then and `started` stays 1.
    const auto task = [&](int) {
        ++started;
        pool.stop();
        pool.taskDone();
        return 0;
    };
    pool.run(fixture.toolkit(), task, 1, 5);
    QCOMPARE(started.load(), 1);
    // The next run clears the stop.
    started = 0;
    pool.run(
        fixture.toolkit(),
        [&](int) {
            ++started;
            pool.taskDone();
            return 0;
        },
        1, 3);
    QCOMPARE(started.load(), 3);
}

void TaskPoolTest::windowStaysResponsiveWhileATaskRuns()
{
    WindowFixture fixture;
    TaskPool pool;
    // Written on the window's thread and read by the task, hence atomic. `ticks` is touched by the
    // window's thread alone.
    std::atomic<bool> release = false;
    int ticks = 0;
    // A timer on the window's thread keeps firing while the run waits; after a few ticks it lets
    // the never-ending task go.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks == 5)
            release = true;
    });
    timer.start(10);
    pool.run(
        fixture.toolkit(),
        [&](int) {
            // Ends only through the timer, so a run() that blocked the event loop would never
            // return.
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            fixture.toolkit().setCell(0, 0, "unused"); // a toolkit call still gets served
            pool.taskDone();
            return 0;
        },
        1, 1);
    QVERIFY(ticks >= 5);
}

void TaskPoolTest::pumpedWaitProcessesEvents()
{
    WindowFixture fixture;
    bool fired = false;
    // Falls due well within the 300 ms wait, so it fires only if that wait processes events.
    QTimer::singleShot(50, [&] { fired = true; });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(pumpedWait(fixture.toolkit(), 300, 0));
    QVERIFY(clock.elapsed() >= 300);
    QVERIFY(fired);
}

void TaskPoolTest::shutdownEndsTheProgramWithZero()
{
    // shutdown() ends the whole process, so a forked child calls it and the test reads the exit
    // status.
    const pid_t child = ::fork();
    if (child == 0) {
        TaskPool pool;
        pool.shutdown();
    }
    int status = -1;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit, so death by a signal is ruled out
    // first.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

QTEST_MAIN(TaskPoolTest)
#include "TaskPoolTest.moc"
