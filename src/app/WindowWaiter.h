#pragma once

#include "support/Waiter.h"

#include <vector>

class QEventLoop;
class QObject;

namespace mirevan::app {

// Waits on the window's thread in a nested event loop, so that the window goes on processing its
// events, the toolkit calls of worker threads among them. On another thread it just blocks.
class WindowWaiter final : public support::Waiter
{
public:
    // `window`: an object that lives on the window's thread.
    explicit WindowWaiter(QObject& window);

    void waitUntil(const std::function<bool()>& finished,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    void wake() override;

private:
    QObject& window_;
    std::vector<QEventLoop*> loops_; // the waits in progress on the window's thread, innermost last
    support::BlockingWaiter elsewhere_;
};

} // namespace mirevan::app
