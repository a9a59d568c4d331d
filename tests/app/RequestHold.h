#pragma once

#include <condition_variable>
#include <mutex>

// Holds a test server's request until the test lets it go, like a stalled network: its handler
// waits in wait(), woken by release() or by reset() at the end of a test case.
class RequestHold
{
public:
    // True once released; false when the hold was reset (the test case ended) first.
    bool wait()
    {
        std::unique_lock lock(mutex_);
        const int round = round_;
        changed_.wait(lock, [&] { return released_ || round_ != round; });
        return round_ == round;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Lets every waiting request go unanswered, and holds the next ones again.
    void reset()
    {
        {
            std::lock_guard lock(mutex_);
            ++round_;
            released_ = false;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int round_ = 0;
    bool released_ = false;
};
