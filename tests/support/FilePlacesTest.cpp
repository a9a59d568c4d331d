/*
 * Feeds choosePlaces hand-made facts about a run and compares the directories it picks for config,
 * data, logs and downloads. The facts are a plain struct, so these tests need neither real
 * environment variables nor real directories. The helper functions take a PlaceFacts by value and
 * return the changed copy, which lets a table row nest them in one expression. The last test does
 * touch the disk: it runs createDirectories inside a temporary directory and reads the resulting
 * modes back with stat.
 */
#include "support/FilePlaces.h"

#include "TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace {

using namespace mirevan::support;

// A row of the layout table: the facts go in, the places are what must come out, and the first
// member merely labels a failure.
struct Case
{
    const char* what;
    PlaceFacts facts;
    FilePlaces places;
};

// Home is fixed to /home/li, which is why the installed paths expected below start there. The XDG
// values and the user-dirs text stay at their defaults until a with... helper sets them.
PlaceFacts executableIn(const std::string& directory, bool writable)
{
    PlaceFacts facts;
    facts.executableDirectory = directory;
    facts.executableDirectoryWritable = writable;
    facts.home = "/home/li";
    return facts;
}

// The three strings share one type, so swapped arguments still compile: the order is config, data,
// state.
PlaceFacts withVariables(PlaceFacts facts, std::string config, std::string data, std::string state)
{
    facts.configHome = std::move(config);
    facts.dataHome = std::move(data);
    facts.stateHome = std::move(state);
    return facts;
}

// Takes the content of the user-dirs file, not its path.
PlaceFacts withUserDirs(PlaceFacts facts, std::string text)
{
    facts.userDirs = std::move(text);
    return facts;
}

// The result when no XDG value and no user-dirs line applies. Config, data and logs use a
// lower-case directory name, downloads a capitalised one, and logs sit one level deeper, below the
// state directory.
const FilePlaces installedDefaults = {.layout = FileLayout::installed,
    .config = "/home/li/.config/mirevan",
    .data = "/home/li/.local/share/mirevan",
    .logs = "/home/li/.local/state/mirevan/logs",
    .downloads = "/home/li/Videos/Mirevan"};

// A portable layout needs both conditions: a writable directory and a place outside the system
// trees. Writable /usr/bin fails the second, the read-only cdrom folder the first. /usrdata shows
// that a tree is matched by whole path components, not by the leading characters "/usr".
TEST(FilePlacesTest, PortableBesideAWritableExecutableOutsideTheSystemTrees)
{
    const std::vector<Case> cases = {
        {"a build directory", executableIn("/work/build/run", true), portablePlaces("/work/build/run")},
        {"~/.local/bin", executableIn("/home/li/.local/bin", true), portablePlaces("/home/li/.local/bin")},
        {"a folder named like a system tree", executableIn("/usrdata/mirevan", true),
            portablePlaces("/usrdata/mirevan")},
        {"XDG variables do not move a portable run",
            withVariables(executableIn("/media/stick/mirevan", true), "/x/config", "/x/data", "/x/state"),
            portablePlaces("/media/stick/mirevan")},
        {"a read-only folder", executableIn("/media/cdrom/mirevan", false), installedDefaults},
        {"/usr/bin, even for root who may write there", executableIn("/usr/bin", true), installedDefaults},
        {"/usr/local/bin", executableIn("/usr/local/bin", true), installedDefaults},
        {"/opt", executableIn("/opt/mirevan", true), installedDefaults},
        {"/usr itself", executableIn("/usr", true), installedDefaults},
        {"XDG variables set", withVariables(executableIn("/usr/bin", false), "/x/config", "/x/data", "/x/state"),
            {FileLayout::installed, "/x/config/mirevan", "/x/data/mirevan", "/x/state/mirevan/logs",
                "/home/li/Videos/Mirevan"}},
        {"relative XDG variables are ignored",
            withVariables(executableIn("/usr/bin", false), "config", "./data", "state/"), installedDefaults},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const FilePlaces places = choosePlaces(test.facts);
        // Comparing field by field makes a failure name the directory that differs, and the checks
        // after it still run.
        EXPECT_EQ(places.layout, test.places.layout);
        EXPECT_EQ(places.config, test.places.config);
        EXPECT_EQ(places.data, test.places.data);
        EXPECT_EQ(places.logs, test.places.logs);
        EXPECT_EQ(places.downloads, test.places.downloads);
    }
}

// Each row pairs a user-dirs text with the downloads directory expected of an installed run. With
// home /home/li, "$HOME/Clips" becomes /home/li/Clips and then gets /Mirevan appended; without a
// usable line the result falls back to Videos below home.
TEST(FilePlacesTest, InstalledDownloadsGoToTheVideosDirectoryTheUserNamed)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/home/li/Videos/Mirevan"},
        // As xdg-user-dirs-update writes it for a Chinese desktop.
        {"# This file is written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
         "XDG_VIDEOS_DIR=\"$HOME/视频\"\n",
            "/home/li/视频/Mirevan"},
        {"XDG_VIDEOS_DIR=\"/srv/media/li\"\r\n", "/srv/media/li/Mirevan"},
        {"  XDG_VIDEOS_DIR=\"$HOME/Clips\"  \n", "/home/li/Clips/Mirevan"},
        // The shell that sources the file keeps the last value.
        {"XDG_VIDEOS_DIR=\"$HOME/Old\"\nXDG_VIDEOS_DIR=\"$HOME/New\"\n", "/home/li/New/Mirevan"},
        // $HOME alone: the user switched the directory off, so their home it is, as xdg-user-dir says.
        {"XDG_VIDEOS_DIR=\"$HOME\"\n", "/home/li/Mirevan"},
        // Not the file's forms: neither relative, nor unquoted, nor commented out, nor another name.
        {"XDG_VIDEOS_DIR=\"Videos2\"\nXDG_VIDEOS_DIR=$HOME/Bare\n#XDG_VIDEOS_DIR=\"$HOME/Off\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_VIDEOS_DIRS=\"$HOME/Other\"\n",
            "/home/li/Videos/Mirevan"},
    };
    for (const auto& [userDirs, downloads] : cases) {
        SCOPED_TRACE(userDirs);
        EXPECT_EQ(choosePlaces(withUserDirs(executableIn("/usr/bin", false), userDirs)).downloads, downloads);
        // A portable run keeps its downloads beside it.
        EXPECT_EQ(choosePlaces(withUserDirs(executableIn("/tmp/m", true), userDirs)).downloads, "/tmp/m");
    }
}

// The intermediate directories a and a/b must come out as 0700 although 0755 was asked for; that
// mode belongs to a/b/c alone.
TEST(FilePlacesTest, CreatesTheMissingDirectoriesPrivateAndTheLastWithTheModeAsked)
{
    TemporaryDirectory root;
    ::umask(022);
    // The umask set above clears just the write bits of group and others, which neither 0700 nor
    // 0755 has, so the modes checked do not depend on the umask the tests were started with.
    ASSERT_TRUE(createDirectories(root.file("a/b/c"), 0755));
    for (const auto& [path, mode] :
        std::vector<std::pair<std::string, unsigned>> {{"a", 0700}, {"a/b", 0700}, {"a/b/c", 0755}}) {
        struct stat info = {};
        ASSERT_EQ(::stat(root.file(path).c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, mode) << path;
    }
    // What is there already keeps its mode; a file in the way is no directory.
    ASSERT_EQ(::chmod(root.file("a").c_str(), 0755), 0);
    // The parent a was set to 0755 first, so that a call which forced its 0700 on existing
    // directories would show in the check below.
    EXPECT_TRUE(createDirectories(root.file("a/b"), 0700));
    struct stat info = {};
    ASSERT_EQ(::stat(root.file("a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    std::ofstream(root.file("file")) << "x";
    EXPECT_FALSE(createDirectories(root.file("file"), 0700));
    // Here the obstacle is a parent and not the last component, so the failure comes partway down
    // the path.
    EXPECT_FALSE(createDirectories(root.file("file/below"), 0700));
}

} // namespace
