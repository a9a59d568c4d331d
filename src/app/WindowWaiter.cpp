/*
 * Waits for a condition while the window keeps handling its events. On the window's thread,
 * waitUntil() runs a nested loop listed in loops_, and wake() ends those loops so that each tests
 * its condition again. Other threads block in elsewhere_. loops_ is touched only on the window's
 * thread and so needs no lock.
 */
#include "app/WindowWaiter.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace mirevan::app {

WindowWaiter::WindowWaiter(QObject& window)
    : window_(window)
{ }

void WindowWaiter::waitUntil(const std::function<bool()>& finished, std::optional<std::chrono::milliseconds> timeout)
{
    if (QThread::currentThread() != window_.thread()) {
        elsewhere_.waitUntil(finished, timeout); // no window events to process here
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    const auto expired = [&] { return timeout && std::chrono::steady_clock::now() >= deadline; };
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    loops_.push_back(&loop);
    while (!finished() && !expired()) {
        if (timeout) {
            // QTimer counts in int milliseconds: wait in steps of at most a day.
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timer.start(static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000)));
        }
        loop.exec();
    }
    loops_.erase(std::find(loops_.begin(), loops_.end(), &loop));
}

void WindowWaiter::wake()
{
    elsewhere_.wake();
    // Queued even from the window's own thread: quit() has no effect on a loop that is not yet
    // running, so a direct call between the test and exec() would be lost.
    QMetaObject::invokeMethod(
        &window_,
        [this] {
            for (QEventLoop* loop : loops_)
                loop->quit();
        },
        Qt::QueuedConnection);
}

} // namespace mirevan::app
