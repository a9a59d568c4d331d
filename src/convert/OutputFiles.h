#pragma once

#include "support/FileDescriptor.h"

#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mirevan::convert {

// The rules of the files a batch writes into the user's folder: the lessons' names, and the
// temporary files the transcoder writes until a lesson is done.

// The container of the converted files; the transcoder picks its muxer by the extension.
enum class OutputFormat
{
    mp4,
    flv,
    mkv,
    ts,
};

// The format at a position of the format list MP4, FLV, MKV, TS; nullopt for any other.
std::optional<OutputFormat> outputFormatAt(int index);
// "MP4", "FLV", "MKV" or "TS".
std::string_view outputFormatName(OutputFormat format);

// Where lesson number `serial` called `name` is converted to: `directory` as given, "/", its file
// name (support::lessonFileName), the format's extension. A relative path gets "./" in front, so
// that one beginning with "-" never reads as an option.
std::string outputPath(std::string_view directory, std::string_view name, int serial, OutputFormat format);

// The folder a grade's lessons from the catalogue go to inside the chosen one: "三年级" for
// grade 3; empty for no grade of 1 to 6.
std::string_view gradeFolderName(int grade);

// `path` (directory, "/", name) with its name made to fit the file system, and numbered when one
// of `taken` has it: "名称 (2).MP4", "名称 (3).MP4", … A name too long for the file system is cut,
// on a character boundary, so that its extension and " (2)" still fit.
std::string fittedPath(const std::string& path, const std::set<std::string>& taken);

// Why no lesson could be converted into `directory` (a new file cannot be made there), in the
// system's words; nullopt when one can.
std::optional<std::string> outputDirectoryProblem(const std::string& directory);

// The transcoder's temporary output: a new, empty file beside the output file, named in a form
// no lesson takes, with the output's extension so that the transcoder picks the same container
// (".mirevan-partial-XXXXXX.MP4"); locked while it lives so that another run knows it is in use.
// No path when none could be made.
struct TemporaryOutput
{
    std::string path;
    support::FileDescriptor lock;
};

TemporaryOutput makeTemporaryOutput(const std::string& outputPath);

// Removes the temporary files of `directory` that a killed batch left: of the form above, made
// before `before` and held by no living batch (their lock is free). Nothing else: not a file
// whose name only begins alike, nor a link.
void removeStaleTemporaryFiles(const std::string& directory, const timespec& before);

} // namespace mirevan::convert
