#include "convert/TranscoderProcess.h"

#include "support/FileDescriptor.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace mirevan::convert {

namespace {

std::atomic<pid_t> runningTranscoder {0};

// Whether the child has ended, without reaping it: its runner still collects the exit status.
bool hasEnded(pid_t pid)
{
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true; // not our child (any more)
    return info.si_pid == pid;
}

// Returns when the process has ended or `limit` has passed, whichever comes first; at once when
// the system cannot watch it.
void waitForEnd(pid_t pid, std::chrono::milliseconds limit)
{
    // Through syscall(): this C library's <sys/pidfd.h> declares pidfd_open without C linkage.
    const support::FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process.get() < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd ended {process.get(), POLLIN, 0};
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0))) >= 0 || errno != EINTR)
            return;
    }
}

} // namespace

void setRunningTranscoder(pid_t pid)
{
    runningTranscoder.store(pid);
}

bool terminateRunningTranscoder(std::chrono::milliseconds grace)
{
    const pid_t pid = runningTranscoder.load();
    if (pid <= 0)
        return false;
    ::kill(-pid, SIGTERM);
    waitForEnd(pid, grace);
    // An unreaped leader keeps its pid from being reused, so the group is still the transcoder's.
    if (!hasEnded(pid))
        ::kill(-pid, SIGKILL);
    return true;
}

} // namespace mirevan::convert
