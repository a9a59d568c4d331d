#include "convert/CommandRunner.h"

#include "support/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

extern char** environ;

namespace mirevan::convert {

namespace {

// The file a program name stands for, looked up as execvp would, but before fork: between fork
// and exec only async-signal-safe calls are allowed.
std::optional<std::string> findProgram(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const size_t colon = directories.find(':');
        const std::string_view directory = directories.substr(0, colon);
        const std::string candidate = (directory.empty() ? std::string(".") : std::string(directory)) + "/" + name;
        struct stat info = {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        directories.remove_prefix(colon + 1);
    }
}

// In the child, before exec: async-signal-safe calls only, and no change to memory, which it
// shares with this process until exec. An exec that fails writes its errno to `report`, which
// closes by itself when the exec succeeds.
[[noreturn]] void becomeChild(
    const char* program, char* const* argv, char* const* envp, int output, int report, pid_t parent)
{
    ::setpgid(0, 0);
    // Killed with the thread that runs it, even when the program is killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127); // the parent is gone already
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0
        || ::dup2(output, STDERR_FILENO) < 0)
        ::_exit(127);
    // Default signal handling and an empty mask, whatever this process set up for itself.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Whether the child's exec failed, as it reports through the pipe's read end.
bool execFailed(int report)
{
    int error = 0;
    for (;;) {
        const ssize_t count = ::read(report, &error, sizeof error);
        if (count < 0 && errno == EINTR)
            continue;
        return count > 0;
    }
}

// Returns when the process has ended or `limit` has passed, whichever comes first; at once when
// the system cannot watch it. Does not reap it.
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

void endProcessGroup(pid_t leader, std::chrono::milliseconds grace)
{
    ::kill(-leader, SIGTERM);
    waitForEnd(leader, grace);
    // The unreaped leader keeps its id from being reused, so the group is still the one we made.
    ::kill(-leader, SIGKILL);
}

std::optional<int> runCaptured(const std::vector<std::string>& arguments,
    const std::function<void(std::string_view chunk)>& consumer, const RunOptions& options)
{
    if (arguments.empty())
        return std::nullopt;
    const std::optional<std::string> program = findProgram(arguments.front());
    if (!program)
        return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    support::FileDescriptor readEnd(ends[0]);
    support::FileDescriptor writeEnd(ends[1]);
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    support::FileDescriptor reportRead(ends[0]);
    support::FileDescriptor reportWrite(ends[1]);

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The inherited environment with the options' entries in place of those of the same name.
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::ranges::none_of(options.environment, [&](std::string_view replaced) {
                return replaced.starts_with(name) && replaced.substr(name.size()).starts_with('=');
            }))
            envp.push_back(*entry);
    }
    for (const std::string& entry : options.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    // vfork: a fork would copy this whole process's page tables for a child that only execs.
    // The child shares this memory until it execs, so no handler of this program may run in it:
    // signals wait until it has its own default handling.
    const pid_t parent = ::getpid();
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::vfork();
    if (child == 0)
        becomeChild(program->c_str(), argv.data(), envp.data(), writeEnd.get(), reportWrite.get(), parent);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0)
        return std::nullopt;
    // Also here, so that the group exists before anyone signals it.
    ::setpgid(child, child);
    // The child and its own children hold the only write ends now: end of file means they are done.
    writeEnd.close();
    reportWrite.close();
    if (execFailed(reportRead.get())) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) { }
        return std::nullopt;
    }
    if (options.onChild)
        options.onChild(child);

    // One read takes what the pipe holds; the consumer gets it in chunks of at most 1023 bytes.
    constexpr size_t chunkSize = 1023;
    std::vector<char> buffer(64 * 1024);
    const int silence = options.silenceLimit ? static_cast<int>(options.silenceLimit->count()) : -1;
    bool ended = false; // the child was ended for its silence
    for (;;) {
        pollfd waiting {readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, silence);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0) {
            // Silent too long. Once ended, whatever still holds the pipe is not waited for.
            if (ended)
                break;
            if (options.busyMeanwhile && options.busyMeanwhile())
                continue;
            if (options.onSilence)
                options.onSilence();
            endProcessGroup(child, std::chrono::seconds(3));
            ended = true;
            continue;
        }
        const ssize_t count = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (count == 0)
            break;
        const std::string_view bytes(buffer.data(), static_cast<size_t>(count));
        for (size_t at = 0; at < bytes.size(); at += chunkSize) {
            const std::string_view chunk = bytes.substr(at, chunkSize);
            consumer(chunk.substr(0, chunk.find('\0')));
        }
    }
    readEnd.close();

    if (options.onChild)
        options.onChild(0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace mirevan::convert
