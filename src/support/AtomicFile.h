#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace mirevan::support {

// Whole-file reads and writes that never leave a half-written file behind: the bytes go to a
// temporary file in the same directory, which is flushed to disk and then put in place.

// What a replaced file must survive whole, its old bytes or its new ones.
enum class Durability
{
    powerCut, // flushed to disk before and after it is put in place
    // A crash of the program; after a power cut it may be empty, which suits a file that only
    // saves work and is rewritten often (a flush costs milliseconds).
    programCrash,
};

// Why a file gives no bytes.
enum class FileProblem
{
    none,
    missing,
    // A FIFO, a device, a directory: reading one could wait for ever or never end.
    notRegularFile,
    unreadable,
};

// The bytes of the regular file at `path`, the first `limit` of them at the most; nullopt, and
// why in `problem`, when there are none to read. Opened without waiting (a FIFO would block the
// open itself) and judged by what was opened, so nothing can be swapped in between.
std::optional<std::string> readWholeFile(
    const std::string& path, FileProblem* problem = nullptr, size_t limit = static_cast<size_t>(-1));

// Replaces (or creates) `path` with `bytes`, as a file with permissions `mode`. On failure the old
// file is untouched and no temporary file remains.
bool replaceFileAtomically(
    const std::string& path, std::string_view bytes, mode_t mode, Durability durability = Durability::powerCut);

// Writes `bytes` to a file a user named for output: a regular file is replaced atomically (through
// a symbolic link its target, the link staying), while what is not a regular file (a device, a
// FIFO, a terminal, a descriptor's name under /dev or /proc, or a link to one) is written in
// place, as a shell's redirection would. False when it cannot be written.
bool writeOutputFile(const std::string& path, std::string_view bytes, mode_t mode);

// Creates `path` with `bytes` only if it does not exist yet; the file appears complete or not at
// all, also when another process races to create it. False when it exists or cannot be written.
bool createFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

} // namespace mirevan::support
