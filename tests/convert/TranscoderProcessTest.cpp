#include "convert/TranscoderProcess.h"

#include "TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace mirevan::convert;

using namespace std::chrono_literals;

// Starts `script` in a shell that leads its own process group, as the runner starts the
// transcoder, and waits until the script has created the file named by $READY. The shell makes
// it itself (": >"): a touch would still be in the group, a process the test does not expect.
pid_t startGroup(const char* script)
{
    TemporaryDirectory directory;
    const std::string ready = directory.file("ready");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("READY", ready.c_str(), 1);
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return pid;
}

// Reaps every process of the group (grandchildren come back to us as the subreaper); the wait
// statuses in order, or fewer when some are still alive after `limit`.
std::vector<int> reapGroup(pid_t group, size_t expected, std::chrono::milliseconds limit = 5s)
{
    std::vector<int> statuses;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (statuses.size() < expected && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(-group, &status, WNOHANG) > 0)
            statuses.push_back(status);
        else
            std::this_thread::sleep_for(10ms);
    }
    return statuses;
}

class TranscoderProcessTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    RunningTranscoder transcoder;
};

TEST_F(TranscoderProcessTest, NothingRegisteredNothingSignalled)
{
    EXPECT_FALSE(transcoder.terminate(10ms));
}

TEST_F(TranscoderProcessTest, EndsTheWholeGroupWithSigterm)
{
    const pid_t pid = startGroup("sleep 30 & sleep 30 & : >\"$READY\"; wait");
    transcoder.setProcess(pid);

    EXPECT_TRUE(transcoder.terminate(5s));

    const auto statuses = reapGroup(pid, 3);
    ASSERT_EQ(statuses.size(), 3u) << "a process of the group is still running";
    for (const int status : statuses) {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
}

TEST_F(TranscoderProcessTest, KillsWhatIgnoresSigtermAfterTheGrace)
{
    const pid_t pid = startGroup("trap '' TERM; sleep 30 & : >\"$READY\"; wait");
    transcoder.setProcess(pid);

    EXPECT_TRUE(transcoder.terminate(200ms));

    const auto statuses = reapGroup(pid, 2);
    ASSERT_EQ(statuses.size(), 2u);
    for (const int status : statuses) {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
}

TEST_F(TranscoderProcessTest, KillsWhatIgnoresSigtermAlsoWhenTheLeaderHasEnded)
{
    // The leader goes at once; its child ignores SIGTERM and would hold the runner's pipe. The
    // child says it is ready itself, once its trap is set: a SIGTERM before that would end it.
    const pid_t pid = startGroup("(trap '' TERM; : >\"$READY\"; exec sleep 30) & wait");
    transcoder.setProcess(pid);

    EXPECT_TRUE(transcoder.terminate(5s));

    const auto statuses = reapGroup(pid, 2, 2s);
    ASSERT_EQ(statuses.size(), 2u) << "a process of the group outlived the transcoder";
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                  [](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }),
        1);
}

TEST_F(TranscoderProcessTest, EndedTranscoderIsLeftForItsRunnerToReap)
{
    const pid_t pid = startGroup(": >\"$READY\"; exit 3");
    siginfo_t info {};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0); // ended, not reaped
    transcoder.setProcess(pid);

    EXPECT_TRUE(transcoder.terminate(5s));

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

} // namespace
