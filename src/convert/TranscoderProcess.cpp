#include "convert/TranscoderProcess.h"

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <thread>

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
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!hasEnded(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An unreaped leader keeps its pid from being reused, so the group is still the transcoder's.
    if (!hasEnded(pid))
        ::kill(-pid, SIGKILL);
    return true;
}
