#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::convert {

struct RunOptions
{
    // Learns the child's process id once it runs, and 0 just before the child is reaped, when
    // that id stops being the child's.
    std::function<void(pid_t child)> onChild {};
    // A child that writes nothing for this long is ended, with its process group, and
    // `onSilence` is told.
    std::optional<std::chrono::milliseconds> silenceLimit {};
    std::function<void()> onSilence {};
    // Asked when the child has been silent for the limit: true when it was at work all the same
    // (its input still arriving, slowly), and it gets the limit again.
    std::function<bool()> busyMeanwhile {};
    // "NAME=value" entries that replace or join the inherited environment.
    std::vector<std::string> environment {};
};

// Runs a program from an argument vector (no shell; a name without "/" is looked up in PATH),
// its standard output and standard error captured through one pipe and handed to `consumer` in
// chunks of at most 1023 bytes, in arrival order, each as text up to its first zero byte.
// Standard input is /dev/null; environment (but for `options.environment`) and current directory
// are inherited; the child
// leads a process group of its own, so that it and its children can be ended together, and it
// is killed when the thread that runs it dies, so that it never outlives the program. Blocks on
// the pipe without spinning and returns once the child has ended and all its output is
// delivered: the exit status (128 + signal number when a signal ended it), or nullopt when the
// program could not be started.
std::optional<int> runCaptured(const std::vector<std::string>& arguments,
    const std::function<void(std::string_view chunk)>& consumer, const RunOptions& options = {});

// Ends the process group that `leader`, a child of this process not yet reaped, leads: SIGTERM
// first, which lets ffmpeg finish a playable file, then SIGKILL to whatever of the group is left
// once the leader has ended or `grace` has passed, so that no member outlives it.
void endProcessGroup(pid_t leader, std::chrono::milliseconds grace);

} // namespace mirevan::convert
