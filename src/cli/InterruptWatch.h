#pragma once

#include "support/FileDescriptor.h"

#include <array>
#include <csignal>
#include <stop_token>
#include <thread>

namespace mirevan::cli {

// While it lives, SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal went, as at an SSH logout)
// ask `stop` to stop instead of ending the process, so that the transcoder and the transfers are
// ended, no temporary file stays behind and the user is told what was left. The handler only
// writes to a pipe; a thread of its own makes the request. One at a time.
class InterruptWatch
{
public:
    explicit InterruptWatch(std::stop_source stop);
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    // Puts back the handlers that were there before.
    ~InterruptWatch();

private:
    InterruptWatch(std::stop_source stop, std::array<int, 2> pipe);

    support::FileDescriptor readEnd_;
    support::FileDescriptor writeEnd_;
    struct sigaction previousInterrupt_ = {};
    struct sigaction previousTerminate_ = {};
    struct sigaction previousHangUp_ = {};
    std::thread thread_;
};

} // namespace mirevan::cli
