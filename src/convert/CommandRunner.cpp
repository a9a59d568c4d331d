#include "convert/CommandRunner.h"

#include "support/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace mirevan::convert {

namespace {

struct SpawnSettings
{
    posix_spawn_file_actions_t actions {};
    posix_spawnattr_t attributes {};
    SpawnSettings()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

std::optional<int> runCaptured(const std::vector<std::string>& arguments,
    const std::function<void(std::string_view chunk)>& consumer, const std::function<void(pid_t child)>& onChild)
{
    if (arguments.empty())
        return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    support::FileDescriptor readEnd(ends[0]);
    support::FileDescriptor writeEnd(ends[1]);

    SpawnSettings settings;
    posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&settings.actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, writeEnd.get(), STDERR_FILENO);
    // A process group of its own; default signal handling and an empty mask whatever this
    // process has set up for itself.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&settings.attributes, 0);
    posix_spawnattr_setsigdefault(&settings.attributes, &all);
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setflags(
        &settings.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], &settings.actions, &settings.attributes, argv.data(), environ) != 0)
        return std::nullopt;
    // The child and its own children hold the only write ends now: end of file means they are done.
    writeEnd.close();
    if (onChild)
        onChild(child);

    // One read takes what the pipe holds; the consumer gets it in chunks of at most 1023 bytes.
    constexpr size_t chunkSize = 1023;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd waiting {readEnd.get(), POLLIN, 0};
        if (::poll(&waiting, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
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

    if (onChild)
        onChild(0);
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
