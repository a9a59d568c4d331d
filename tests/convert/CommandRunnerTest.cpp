#include "convert/CommandRunner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace mirevan::convert;

struct Captured
{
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
    EXPECT_GE(captured.chunks.size(), 3u);
    EXPECT_EQ(captured.all(), expected);
}

TEST(CommandRunnerTest, OutputAndErrorShareThePipeAndInputIsEmpty)
{
    const Captured captured = run({"sh", "-c", "echo out; echo err >&2; cat; echo end"});
    EXPECT_EQ(captured.all(), "out\nerr\nend\n");
}

TEST(CommandRunnerTest, ZeroByteEndsTheChunkText)
{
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
    const Captured captured = run({"/nonexistent/transcoder", "-i", "x"});
    EXPECT_FALSE(captured.status.has_value());
    EXPECT_TRUE(captured.chunks.empty());
    EXPECT_FALSE(runCaptured({}, [](std::string_view) {}).has_value());
}

TEST(CommandRunnerTest, ChildLeadsItsOwnProcessGroup)
{
    std::vector<pid_t> reported;
    std::string output;
    const auto status = runCaptured(
        {"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"}, [&](std::string_view chunk) { output += chunk; },
        [&](pid_t child) { reported.push_back(child); });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_GT(reported[0], 0);
    EXPECT_EQ(reported[1], 0);
    const std::string pid = std::to_string(reported[0]);
    EXPECT_EQ(output, pid + " " + pid + "\n");
}

} // namespace
