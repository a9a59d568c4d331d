/*
 * Reads regular files whole and writes files by way of a temporary one, so that a reader of the
 * final name doesn't meet half-written content. writeTemporary prepares the complete file, then
 * replaceFileAtomically renames it over the name, or createFileAtomically links it to a name that
 * must be free. writeOutputFile chooses between replacing and writing in place, according to what
 * the path leads to. Failures are returned, and the temporary file is unlinked on the way out.
 */
#include "support/AtomicFile.h"

#include "support/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace mirevan::support {

namespace {

std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/b" the part before the slash is empty, so the root is named explicitly.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename or link in the directory survive a power cut.
void syncDirectory(const std::string& directory)
{
    // Failure here is ignored: the new name is already in place, and callers report that as
    // success.
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

// Writes `bytes` to a new temporary file beside `path` and returns its name, or empty text.
std::string writeTemporary(
    const std::string& path, std::string_view bytes, mode_t mode, Durability durability = Durability::powerCut)
{
    // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated
    // buffer. The file stays in the target's directory because rename and link can't cross file
    // systems.
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".tmp-XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');

    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    const std::string temporary(name.data());
    // The order matters: the data is synced before any caller gives it its final name, so a power
    // cut can't leave that name on missing content. fchmod sets the exact mode, which the umask
    // would otherwise narrow, and close is checked because some file systems report write errors
    // only then.
    if (::fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), bytes)
        || (durability == Durability::powerCut && ::fsync(fd.get()) != 0) || !fd.close()) {
        ::unlink(temporary.c_str());
        return {};
    }
    return temporary;
}

} // namespace

std::optional<std::string> readWholeFile(const std::string& path, FileProblem* problem, size_t limit)
{
    const auto fail = [problem](FileProblem why) {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    if (problem)
        *problem = FileProblem::none;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both are then refused by the fstat check, which
    // looks at the very file that was opened.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno == ENOENT ? FileProblem::missing : FileProblem::unreadable);
    struct stat info = {};
    if (::fstat(fd.get(), &info) != 0)
        return fail(FileProblem::unreadable);
    if (!S_ISREG(info.st_mode))
        return fail(FileProblem::notRegularFile);
    std::string bytes;
    char buffer[65536];
    // A file longer than the limit yields its first `limit` bytes and no problem. With a limit of
    // 100,000, a full first read of 65,536 leaves at most 34,464 for the next.
    while (bytes.size() < limit) {
        const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - bytes.size()));
        if (n == 0)
            return bytes;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(FileProblem::unreadable);
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

bool replaceFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, Durability durability)
{
    const std::string temporary = writeTemporary(path, bytes, mode, durability);
    if (temporary.empty())
        return false;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (durability == Durability::powerCut)
        syncDirectory(directoryOf(path));
    return true;
}

bool writeOutputFile(const std::string& path, std::string_view bytes, mode_t mode)
{
    struct stat info = {};
    // stat follows symbolic links, so a link to a device counts as the device and is written in
    // place.
    const bool exists = ::stat(path.c_str(), &info) == 0;
    // Renaming over these would replace the name, not reach what it stands for.
    if ((exists && !S_ISREG(info.st_mode)) || path.starts_with("/dev/") || path.starts_with("/proc/")) {
        // No O_CREAT: a name that doesn't exist under these directories fails instead of being
        // created. This write isn't atomic.
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
        return fd.get() >= 0 && writeAll(fd.get(), bytes) && fd.close();
    }
    struct stat link = {};
    if (exists && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Renaming over a link would replace the link itself, so the file it resolves to is
        // replaced and the link stays. realpath allocates the result, hence free; if it fails,
        // nothing is written.
        const std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr), &std::free);
        return target && replaceFileAtomically(target.get(), bytes, mode);
    }
    return replaceFileAtomically(path, bytes, mode);
}

bool createFileAtomically(const std::string& path, std::string_view bytes, mode_t mode)
{
    const std::string temporary = writeTemporary(path, bytes, mode);
    if (temporary.empty())
        return false;
    // link() fails when the name exists, so a racing creator never sees a partial file.
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    ::unlink(temporary.c_str());
    // The temporary name is gone by now in either case; after a successful link the content lives
    // on under `path`, and this sync covers both directory changes.
    if (linked)
        syncDirectory(directoryOf(path));
    return linked;
}

} // namespace mirevan::support
