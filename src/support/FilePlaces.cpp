/*
 * Works out the directories for settings, data, logs and downloads. placesOfThisProcess gathers
 * the facts from the system, choosePlaces turns them into paths without touching the disk, and
 * only then is the config directory made. Because the choice depends on the facts alone, it can be
 * tried with made-up ones.
 */
#include "support/FilePlaces.h"

#include "support/AtomicFile.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace mirevan::support {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string homeDirectory()
{
    // The user database is asked only when HOME is unset or empty. With neither, the result is
    // empty and a default path starts at the root, such as "/.config".
    if (std::string home = environment("HOME"); !home.empty())
        return home;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_dir;
    return {};
}

// An XDG base directory: the variable's value when it is absolute, else its default under home.
std::string baseDirectory(const std::string& value, const std::string& home, std::string_view fallback)
{
    return value.starts_with('/') ? value : home + "/" + std::string(fallback);
}

bool inTree(std::string_view path, std::string_view tree)
{
    // The slash check keeps "/usrdata" from counting as inside "/usr". The index is in range: a
    // path that starts with the tree but is not equal to it is longer.
    return path == tree || (path.starts_with(tree) && path[tree.size()] == '/');
}

// The videos directory user-dirs.dirs names: XDG_VIDEOS_DIR="$HOME/..." or an absolute path in
// double quotes, the last such line counting, as the shell that sources the file would have it.
std::string videosDirectory(std::string_view userDirs, const std::string& home)
{
    constexpr std::string_view name = "XDG_VIDEOS_DIR=";
    std::string found;
    while (!userDirs.empty()) {
        const size_t feed = userDirs.find('\n');
        std::string_view line = userDirs.substr(0, feed);
        // A last line without a line feed takes all that is left, which ends the loop.
        userDirs.remove_prefix(feed == std::string_view::npos ? userDirs.size() : feed + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (!line.starts_with(name))
            continue;
        line.remove_prefix(name.size());
        if (line.size() < 2 || line.front() != '"' || line.back() != '"')
            continue;
        const std::string_view value = line.substr(1, line.size() - 2);
        // "$HOME" is five characters, so substr(5) keeps the rest: "$HOME/Films" with home
        // "/home/u" gives "/home/u/Films".
        if (value == "$HOME" || value.starts_with("$HOME/"))
            found = home + std::string(value.substr(5));
        else if (value.starts_with('/'))
            found = value;
    }
    return found.empty() ? home + "/Videos" : found;
}

} // namespace

FilePlaces portablePlaces(const std::string& directory)
{
    return {.layout = FileLayout::portable,
        .config = directory,
        .data = directory,
        .logs = directory + "/logs",
        .downloads = directory};
}

FilePlaces choosePlaces(const PlaceFacts& facts)
{
    const std::string& executable = facts.executableDirectory;
    // Being writable is not enough, since root can write in the system trees too.
    if (facts.executableDirectoryWritable && !inTree(executable, "/usr") && !inTree(executable, "/opt"))
        return portablePlaces(executable);
    return {.layout = FileLayout::installed,
        .config = baseDirectory(facts.configHome, facts.home, ".config") + "/mirevan",
        .data = baseDirectory(facts.dataHome, facts.home, ".local/share") + "/mirevan",
        .logs = baseDirectory(facts.stateHome, facts.home, ".local/state") + "/mirevan/logs",
        .downloads = videosDirectory(facts.userDirs, facts.home) + "/Mirevan"};
}

FilePlaces placesOfThisProcess()
{
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    PlaceFacts facts;
    facts.executableDirectory = error ? std::string(".") : executable.parent_path().string();
    facts.executableDirectoryWritable = ::access(facts.executableDirectory.c_str(), W_OK) == 0;
    facts.home = homeDirectory();
    facts.configHome = environment("XDG_CONFIG_HOME");
    facts.dataHome = environment("XDG_DATA_HOME");
    facts.stateHome = environment("XDG_STATE_HOME");
    // Must follow the same rule for the config home as choosePlaces does, or the two would look in
    // different directories.
    const std::string userDirs = baseDirectory(facts.configHome, facts.home, ".config") + "/user-dirs.dirs";
    // A missing or unreadable file counts as empty, which leads to the default videos directory.
    facts.userDirs = readWholeFile(userDirs, nullptr, 64 * 1024).value_or("");
    FilePlaces places = choosePlaces(facts);
    createDirectories(places.config, 0700);
    return places;
}

std::string userConfigHome()
{
    return baseDirectory(environment("XDG_CONFIG_HOME"), homeDirectory(), ".config");
}

bool createDirectories(const std::string& path, mode_t mode)
{
    struct stat info = {};
    // stat follows symbolic links, so a link to a directory counts as one. A directory that exists
    // keeps its permissions.
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    const size_t slash = path.find_last_of('/');
    // The recursion ends at an existing ancestor, at the root, or at a relative name without a
    // slash.
    if (slash != std::string::npos && slash > 0 && !createDirectories(path.substr(0, slash), 0700))
        return false;
    // Another process may have made it in the meantime.
    return ::mkdir(path.c_str(), mode) == 0
        || (errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

} // namespace mirevan::support
