#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

namespace mirevan::support {

class Waiter;

// A job on a thread of its own, one at a time: a login, a catalogue fetch. Nobody waits for it
// while it runs; only its owner's end does, asking it to stop and waiting on `waiter` (the
// window's goes on serving the job's calls to the window meanwhile).
class BackgroundJob
{
public:
    explicit BackgroundJob(Waiter& waiter);
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;
    ~BackgroundJob();

    // False, and nothing starts, while a job runs.
    bool start(std::function<void(std::stop_token)> work);
    bool running() const { return running_; }

private:
    Waiter& waiter_;
    std::atomic<bool> running_ {false};
    std::jthread thread_;
};

} // namespace mirevan::support
