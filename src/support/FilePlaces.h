#pragma once

#include <sys/types.h>

#include <string>

namespace mirevan::support {

enum class FileLayout
{
    portable, // everything beside the executable, as a copied folder or ~/.local/bin keeps it
    installed, // the user's XDG base directories, for an executable its user cannot write beside
};

// Where the program keeps its files. Both front ends take the same, so a login made in either
// serves the other.
struct FilePlaces
{
    FileLayout layout = FileLayout::portable;
    std::string config; // config.ini (the sealing key lives in the XDG config directory in both layouts)
    std::string data; // mzbh/ with the transcoder
    std::string logs; // the logs of the last batches
    std::string downloads; // the window's download directory until the user picks another
};

// Everything in `directory`.
FilePlaces portablePlaces(const std::string& directory);

// What the choice depends on.
struct PlaceFacts
{
    std::string executableDirectory;
    bool executableDirectoryWritable = false; // by the user running it
    std::string home;
    // The environment's XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME; empty when unset.
    std::string configHome;
    std::string dataHome;
    std::string stateHome;
    std::string userDirs; // the text of user-dirs.dirs in the config home; empty when there is none
};

// Portable unless the executable lies in a directory its user cannot write or in a system tree
// (/usr, /usr/local, /opt). Installed: config in $XDG_CONFIG_HOME/mirevan, the transcoder in
// $XDG_DATA_HOME/mirevan, logs in $XDG_STATE_HOME/mirevan/logs, downloads in Mirevan/ of the
// videos directory user-dirs.dirs names (~/Videos when it names none).
FilePlaces choosePlaces(const PlaceFacts& facts);

// choosePlaces with the facts of this process: its executable, its user, its environment. The
// config directory is made (0700) where missing, so the login's place is there from the first run.
FilePlaces placesOfThisProcess();

// $XDG_CONFIG_HOME, or ~/.config when it is unset or relative (relative values are to be ignored).
std::string userConfigHome();

// Creates `path` with `mode`, and the directories above it that are missing private to the user
// (0700, as the XDG base directories want them); true when `path` is a directory afterwards.
bool createDirectories(const std::string& path, mode_t mode);

} // namespace mirevan::support
