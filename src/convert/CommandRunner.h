#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::convert {

// Runs a program from an argument vector (no shell), its standard output and standard error
// captured through one pipe and handed to `consumer` in chunks of at most 1023 bytes, in arrival
// order, each as text up to its first zero byte. Standard input is /dev/null; environment and
// current directory are inherited; the child leads a process group of its own, so that it and
// its children can be ended together. Blocks on the pipe without spinning and returns once the
// child has ended and all its output is delivered: the exit status (128 + signal number when a
// signal ended it), or nullopt when the program could not be started.
//
// `onChild`, when given, learns the child's process id once it runs, and 0 just before the child
// is reaped, when that id stops being the child's.
std::optional<int> runCaptured(const std::vector<std::string>& arguments,
    const std::function<void(std::string_view chunk)>& consumer, const std::function<void(pid_t child)>& onChild = {});

} // namespace mirevan::convert
