#pragma once

#include "convert/LessonIdentity.h"
#include "support/TextRules.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirevan::convert {

// What the conversions into a folder made, so that a later run of either front end can skip the
// lessons they completed and knows the files that are its own: a small record in the folder
// (".mirevan-completed") with each file's name, size, modification time, inode and change time,
// the lesson it holds, and whether it is complete. A file counts only while it is still that
// file: one that is gone or was replaced, even by one of the same size and time, is no longer
// vouched for. The record is replaced atomically, under a lock on the folder, so that a crash or
// a second batch in the same folder can make it miss a file but never vouch for one.
inline constexpr std::string_view completionRecordName = ".mirevan-completed";
static_assert(completionRecordName.starts_with(support::ownFilePrefix));

// What tells a file from another that took its name.
struct FileIdentity
{
    std::int64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t modifiedNanoseconds = 0;
    // Absent from entries written before they were recorded; such an entry is judged without them.
    std::optional<std::uint64_t> inode {};
    std::optional<std::int64_t> changed {};
    std::optional<std::int64_t> changedNanoseconds {};
};

// What the record holds of one file.
struct RecordEntry
{
    FileIdentity file {};
    // Absent from entries written before lessons were recorded: such a file is the lesson's that
    // claims it first.
    std::optional<LessonIdentity> lesson {};
    bool complete = true; // otherwise a conversion with segments missing
};

// A folder's record as it was read, once, for the questions of a whole batch.
class CompletionRecord
{
public:
    // The record in `directory`; an empty one when there is none or it is no record of ours (not
    // a regular file, not JSON). The copies of the record that a program killed while writing it
    // left behind go. nullopt when `stop` was requested before it was read.
    static std::optional<CompletionRecord> read(const std::string& directory, std::stop_token stop = {});

    // The entry of the file at `outputPath`, in this record's folder, while the file is still the
    // one it describes; nullopt when there is none or the file has changed since.
    std::optional<RecordEntry> entryFor(const std::string& outputPath) const;
    size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, RecordEntry> entries_;
};

// Whether the file at `outputPath` is one a conversion completed, unchanged since: one question,
// one reading of the record.
bool recordedComplete(const std::string& outputPath);
// Records the file at `outputPath`, just put in place by a conversion of `lesson`, complete or
// not; an entry written before lessons were recorded is claimed so too. False when it cannot
// (errno says why).
bool recordConversion(const std::string& outputPath, const LessonIdentity& lesson, bool complete = true);

} // namespace mirevan::convert
