#pragma once

#include "support/TextRules.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirevan::convert {

// What the conversions into a folder completed, so that a later run of either front end can skip
// them: a small record in the folder (".mirevan-completed") with each completed file's name,
// size, modification time, inode and change time. A file counts as complete only while it is
// still that file: one that is gone or was replaced, even by one of the same size and time, is
// converted again. The record is replaced atomically, under a lock on the folder, so that a crash
// or a second batch in the same folder can make it miss a file but never vouch for one.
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

// A folder's record as it was read, once, for the questions of a whole batch.
class CompletionRecord
{
public:
    // The record in `directory`; an empty one when there is none or it is no record of ours (not
    // a regular file, not JSON). The copies of the record that a program killed while writing it
    // left behind go. nullopt when `stop` was requested before it was read.
    static std::optional<CompletionRecord> read(const std::string& directory, std::stop_token stop = {});

    // Whether the file at `outputPath`, in this record's folder, is one a conversion completed,
    // unchanged since.
    bool vouchesFor(const std::string& outputPath) const;
    size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, FileIdentity> entries_;
};

// Whether the file at `outputPath` is one a conversion completed, unchanged since: one question,
// one reading of the record.
bool recordedComplete(const std::string& outputPath);
// Records the file at `outputPath`, just put in place, as complete; false when it cannot.
bool recordCompletion(const std::string& outputPath);
// The file at `outputPath` is no longer a complete conversion (one with segments missing took
// its place): its entry goes.
void forgetCompletion(const std::string& outputPath);

} // namespace mirevan::convert
