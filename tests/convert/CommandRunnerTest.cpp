/*
 * Runs real small programs through runCaptured and checks what comes back: the output in chunks,
 * the exit status, and how the child and its process group end. Most tests go through run(), which
 * keeps the chunks apart in Captured so that their sizes can be checked as well as their joined
 * text. The tests of process groups, silence and a killed parent call runCaptured directly,
 * because they need its options.
 */
#include "convert/CommandRunner.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace mirevan::convert;

struct Captured
{
    // Empty when no program was started; a program that a signal ended has 128 plus the signal's
    // number instead.
    std::optional<int> status;
    std::vector<std::string> chunks;
    std::string all() const
    {
        std::string text;
        for (const std::string& chunk : chunks)
            text += chunk;
        return text;
    }
};

Captured run(const std::vector<std::string>& arguments)
{
    Captured captured;
    // The chunk is a view, so emplace_back copies it into a string that outlives the callback.
    captured.status = runCaptured(arguments, [&](std::string_view chunk) { captured.chunks.emplace_back(chunk); });
    return captured;
}

TEST(CommandRunnerTest, NoOutput)
{
    const Captured captured = run({"true"});
    EXPECT_EQ(captured.status, 0);
    EXPECT_TRUE(captured.chunks.empty());
}

TEST(CommandRunnerTest, LargeOutputComesInChunksOfAtMost1023Bytes)
{
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += static_cast<char>('a' + i % 26);
    const Captured captured = run({"printf", "%s", expected});
    EXPECT_EQ(captured.status, 0);
    for (const std::string& chunk : captured.chunks)
        EXPECT_LE(chunk.size(), 1023u);
    // 3000 bytes at 1023 a chunk need at least 3. There may be more, as a read from a pipe can
    // return less than was asked for.
    EXPECT_GE(captured.chunks.size(), 3u);
    EXPECT_EQ(captured.all(), expected);
}

TEST(CommandRunnerTest, OutputAndErrorShareThePipeAndInputIsEmpty)
{
    // cat would wait for ever on an open input; here it meets the end at once and "end" follows.
    // The order of out and err holds only because both go into one pipe.
    const Captured captured = run({"sh", "-c", "echo out; echo err >&2; cat; echo end"});
    EXPECT_EQ(captured.all(), "out\nerr\nend\n");
}

TEST(CommandRunnerTest, ZeroByteEndsTheChunkText)
{
    // printf turns \000 into a zero byte, and the "cd" behind it in the same chunk is dropped.
    const Captured captured = run({"printf", "ab\\000cd"});
    EXPECT_EQ(captured.all(), "ab");
}

TEST(CommandRunnerTest, ExitStatusPassedOn)
{
    EXPECT_EQ(run({"sh", "-c", "exit 3"}).status, 3);
    EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
    // No shell in between: the argument reaches the program as it is.
    EXPECT_EQ(run({"printf", "%s", "a b; echo c"}).all(), "a b; echo c");
}

TEST(CommandRunnerTest, ProgramThatCannotStart)
{
    // A failed start is told apart from a program that ran and failed: no status at all, not an
    // exit code such as 127.
    const Captured captured = run({"/nonexistent/transcoder", "-i", "x"});
    EXPECT_FALSE(captured.status.has_value());
    EXPECT_TRUE(captured.chunks.empty());
    EXPECT_FALSE(runCaptured({}, [](std::string_view) {}).has_value());
}

TEST(CommandRunnerTest, ChildLeadsItsOwnProcessGroup)
{
    std::vector<pid_t> reported;
    std::string output;
    // Field 5 of /proc/PID/stat is the process group. Cutting at spaces works because the name in
    // field 2, (sh), has none.
    const auto status = runCaptured({"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"},
        [&](std::string_view chunk) { output += chunk; }, {.onChild = [&](pid_t child) { reported.push_back(child); }});
    EXPECT_EQ(status, 0);
    // onChild is called twice: with the child's id once it runs, then with 0 when it is gone, so
    // that a caller no longer signals an id that may be reused.
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_GT(reported[0], 0);
    EXPECT_EQ(reported[1], 0);
    const std::string pid = std::to_string(reported[0]);
    EXPECT_EQ(output, pid + " " + pid + "\n");
}

TEST(CommandRunnerTest, SilentChildIsEndedWithItsGroup)
{
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    std::string output;
    // The leader goes at SIGTERM; its child ignores it and holds the pipe until SIGKILL. The
    // child says it has started once its trap is set, so that the silence begins after it.
    const auto status = runCaptured({"sh", "-c", "(trap '' TERM; echo started; exec sleep 30) & wait"},
        [&](std::string_view chunk) { output += chunk; }, {.silenceLimit = 300ms});
    // The status is the leader's, which SIGTERM ended, not that of its child, which needed
    // SIGKILL.
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(output, "started\n");
    // Well below the 30 seconds of sleep, so the pipe was closed by ending the group and not by
    // waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CommandRunnerTest, ChildDiesWithTheProgramThatRunsIt)
{
    // The test process adopts the orphan, so that it can see how the child ended.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t program = ::fork();
    // The forked copy must not return into the test framework, hence the _exit after runCaptured.
    if (program == 0) {
        runCaptured({"sleep", "30"}, [](std::string_view) {}, {.onChild = [&](pid_t child) {
            if (child > 0) [[maybe_unused]]
                const auto written = ::write(ends[1], &child, sizeof child);
        }});
        ::_exit(0);
    }
    ::close(ends[1]);
    pid_t transcoder = 0;
    // Blocks until the id arrives, so the program is killed only once its child exists. With this
    // process's write end closed, a program that dies early gives a short read instead of a hang.
    ASSERT_EQ(::read(ends[0], &transcoder, sizeof transcoder), static_cast<ssize_t>(sizeof transcoder));
    ::close(ends[0]);

    ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    // No time-out needed: a transcoder that outlived the program would hang the test, which ctest ends.
    ASSERT_EQ(::waitpid(transcoder, &status, 0), transcoder);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The test signalled the program alone, so this SIGKILL reached the child through its parent's
    // death.
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
