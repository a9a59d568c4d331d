/*
 * Turns SIGINT, SIGTERM and SIGHUP into a stop request by way of a pipe. The handler writes one
 * byte; a thread blocked in read() wakes and calls request_stop(), which runs stop callbacks and
 * so has no place in a signal handler. The destructor ends that thread with a byte of the other
 * value.
 */
#include "cli/InterruptWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace mirevan::cli {

namespace {

constexpr char signalled = 1;
constexpr char finished = 0;

// -1 while no watch is active, and the handler then writes nothing.
std::atomic<int> wakeDescriptor {-1};

void onSignal(int)
{
    const int fd = wakeDescriptor.load();
    if (fd >= 0) [[maybe_unused]]
        const auto written = ::write(fd, &signalled, 1);
}

std::array<int, 2> makePipe()
{
    std::array<int, 2> ends = {-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
        return {-1, -1};
    return ends;
}

} // namespace

InterruptWatch::InterruptWatch(std::stop_source stop)
    : InterruptWatch(std::move(stop), makePipe())
{ }

InterruptWatch::InterruptWatch(std::stop_source stop, std::array<int, 2> pipe)
    : readEnd_(pipe[0])
    , writeEnd_(pipe[1])
{
    // Without a pipe no thread starts and no handler is installed, so the signals keep their
    // earlier effect.
    if (pipe[0] < 0)
        return;
    wakeDescriptor = pipe[1];
    thread_ = std::thread([fd = pipe[0], stop]() mutable {
        char byte = finished;
        for (;;) {
            const auto got = ::read(fd, &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != 1 || byte == finished)
                return;
            stop.request_stop();
        }
    });
    // Without SA_RESTART: a prompt waiting for a line returns at once.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previousInterrupt_);
    ::sigaction(SIGTERM, &action, &previousTerminate_);
    ::sigaction(SIGHUP, &action, &previousHangUp_);
}

InterruptWatch::~InterruptWatch()
{
    if (!thread_.joinable())
        return;
    ::sigaction(SIGINT, &previousInterrupt_, nullptr);
    ::sigaction(SIGTERM, &previousTerminate_, nullptr);
    ::sigaction(SIGHUP, &previousHangUp_, nullptr);
    wakeDescriptor = -1;
    // The thread blocks in read(), so join() would not return without this byte.
    [[maybe_unused]] const auto written = ::write(writeEnd_.get(), &finished, 1);
    thread_.join();
}

} // namespace mirevan::cli
