#include "app/WindowWaiter.h"

#include "app/WindowFixture.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace mirevan;
using app::Control;
using app::LessonColumn;

// The task pool and the waits on the window's thread: the window goes on processing its events,
// and with them the toolkit calls of the workers.
class WindowWaiterTest : public QObject
{
    Q_OBJECT

private slots:
    void workersReachTheWindowWhileARunWaits();
    void windowStaysResponsiveWhileATaskRuns();
    void pumpedWaitProcessesEvents();
    void offTheWindowThreadItBlocks();
};

void WindowWaiterTest::workersReachTheWindowWhileARunWaits()
{
    WindowFixture fixture;
    support::TaskPool pool;
    pool.run(
        [&](int number) {
            // Served by the window's thread while the run waits.
            fixture.toolkit().setText(Control::标签1, std::to_string(number));
            return 0;
        },
        1, 3, fixture.window->waiter());
    QCOMPARE(fixture.toolkit().text(Control::标签1), std::string("3"));
}

void WindowWaiterTest::windowStaysResponsiveWhileATaskRuns()
{
    WindowFixture fixture;
    support::TaskPool pool;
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
        [&](int) {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            fixture.toolkit().setCell(0, LessonColumn::lectureTime, "unused"); // a toolkit call still gets served
            return 0;
        },
        1, 1, fixture.window->waiter());
    QVERIFY(ticks >= 5);
}

void WindowWaiterTest::pumpedWaitProcessesEvents()
{
    WindowFixture fixture;
    bool fired = false;
    QTimer::singleShot(50, [&] { fired = true; });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(support::pumpedWait(fixture.window->waiter(), 300, 0));
    QVERIFY(clock.elapsed() >= 300);
    QVERIFY(fired);
}

void WindowWaiterTest::offTheWindowThreadItBlocks()
{
    WindowFixture fixture;
    std::atomic<bool> finished = false;
    std::atomic<bool> returned = false;
    std::thread waiting([&] {
        fixture.window->waiter().waitUntil([&] { return finished.load(); });
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QVERIFY(!returned);
    finished = true;
    fixture.window->waiter().wake();
    waiting.join();
    QVERIFY(returned);
}

QTEST_MAIN(WindowWaiterTest)
#include "WindowWaiterTest.moc"
