/*
 * Starts child processes with their output discarded, waits for each and reports wall time, peak
 * memory and exit status. CliBench fills one run directory when constructed; each convert() then
 * rewrites the settings and the lesson list there before it starts the copied program.
 * ffmpegAlone() goes through the same runProgram(), so both sides are timed alike. Runs share
 * these files, so they must follow one another. makeStream() prepares the input beforehand,
 * outside any timing.
 */
#pragma once

// Runs of the built mirevan-cli and of ffmpeg alone as their user meets them, timed from outside,
// on streams made with ffmpeg: what the black-box benchmarks share.

#include "convert/CommandRunner.h"
#include "support/IniFile.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Handed to posix_spawnp() so that children inherit what setenv() put there, such as CliBench's
// XDG_CONFIG_HOME.
extern char** environ;

namespace clibench {

using namespace mirevan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Finished
{
    double seconds = 0;
    double peakMegabytes = 0; // of the process itself, not of its children
    // Stays -1 when the child could not be started or waited for.
    int exitStatus = -1;
};

// Starts `arguments` with its output thrown away.
inline pid_t spawn(std::vector<std::string> arguments)
{
    // These pointers lead into the by-value `arguments`, which must stay unchanged until the child
    // is started.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // The PATH is searched for names without a slash, such as "ffmpeg". A failed start becomes -1,
    // which reap() recognises.
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// `started` is taken before spawn(), so the cost of starting the process counts too.
inline Finished reap(pid_t child, Clock::time_point started)
{
    Finished finished;
    int status = 0;
    rusage usage {};
    // The check on `child` comes first because wait4() takes -1 to mean any child and would reap a
    // stranger.
    if (child > 0 && ::wait4(child, &status, 0, &usage) == child) {
        // A death by signal is told as shells do: signal 9 gives 137.
        finished.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Linux counts ru_maxrss in KiB: 204800 becomes 200.
        finished.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024;
    }
    finished.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return finished;
}

inline Finished runProgram(std::vector<std::string> arguments)
{
    const auto started = Clock::now();
    return reap(spawn(std::move(arguments)), started);
}

class CliBench
{
public:
    // `work` must not hold an earlier run's copies: copy_file() throws when its target exists. The
    // environment variable is set for the whole process, so it affects every child started
    // afterwards.
    CliBench(fs::path work, const std::string& cli)
        : work_(std::move(work))
    {
        fs::create_directories(work_ / "mzbh");
        fs::copy_file(cli, work_ / "mirevan-cli");
        fs::copy_file(MIREVAN_TRANSCODER_SOURCE, work_ / "mzbh" / "M3U8");
        ::setenv("XDG_CONFIG_HOME", (work_ / "config").c_str(), 1);
    }

    // The command that converts `lessons` links with `parallel` transfers (0: the default).
    std::vector<std::string> convertCommand(const std::vector<std::string>& links, int parallel)
    {
        const std::string ini = support::configIniPath(work_.string());
        if (parallel > 0)
            support::writeIniValue(ini, "下载", "并发数", std::to_string(parallel));
        else
            fs::remove(ini);
        // The stream closes when this function returns, so the list is complete on disk before the
        // command runs.
        const fs::path list = work_ / "list.txt";
        std::ofstream out(list);
        for (size_t i = 0; i < links.size(); ++i)
            out << links[i] << "----lesson " << i + 1 << "\n";
        // A new folder for each run (out1, out2, …) keeps a conversion from meeting the files of
        // the one before.
        const fs::path folder = work_ / ("out" + std::to_string(++runs_));
        fs::create_directories(folder);
        return {(work_ / "mirevan-cli").string(), "convert", list.string(), "-d", folder.string()};
    }

    Finished convert(const std::vector<std::string>& links, int parallel)
    {
        // The command is built before runProgram() starts its clock, so writing the settings and
        // the list is not timed.
        const Finished finished = runProgram(convertCommand(links, parallel));
        if (finished.exitStatus != 0)
            std::printf("  (mirevan-cli exited with %d)\n", finished.exitStatus);
        return finished;
    }

    Finished ffmpegAlone(const std::string& link)
    {
        return runProgram({"ffmpeg", "-threads", "0", "-i", link, "-c", "copy", "-y", "-bsf:a", "aac_adtstoasc",
            (work_ / "alone.MP4").string()});
    }

private:
    fs::path work_;
    int runs_ = 0;
};

// An HLS stream of `seconds` in segments of `segmentSeconds`, made by ffmpeg with `encoding`.
inline void makeStream(const fs::path& folder, const std::vector<std::string>& encoding, int seconds,
    const std::string& size = "320x240", int segmentSeconds = 2)
{
    fs::create_directories(folder);
    std::vector<std::string> command {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
        "testsrc=size=" + size + ":rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", std::to_string(seconds)};
    // Placed after the inputs, so ffmpeg applies these options to the output.
    command.insert(command.end(), encoding.begin(), encoding.end());
    for (const char* argument : {"-c:a", "aac", "-f", "hls", "-hls_time", std::to_string(segmentSeconds).c_str(),
             "-hls_list_size", "0", "-hls_segment_filename"})
        command.emplace_back(argument);
    command.push_back((folder / "seg%03d.ts").string());
    command.push_back((folder / "index.m3u8").string());
    convert::runCaptured(command, [](std::string_view) {});
}

inline const char* verdict(bool met)
{
    return met ? "met" : "NOT MET";
}

} // namespace clibench
