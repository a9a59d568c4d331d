#pragma once

#include <string>
#include <string_view>

namespace mirevan::convert {

// What the conversions into a folder completed, so that a later run of either front end can skip
// them: a small record in the folder (".mirevan-completed") with each completed file's name, size
// and modification time. A file counts as complete only while it is still that file: one that is
// gone, or has another size or time, is converted again. The record is replaced atomically, under
// a lock on the folder, so that a crash or a second batch in the same folder can make it miss a
// file but never vouch for one.
inline constexpr std::string_view completionRecordName = ".mirevan-completed";

// Whether the file at `outputPath` is one a conversion completed, unchanged since.
bool recordedComplete(const std::string& outputPath);
// Records the file at `outputPath`, just put in place, as complete; false when it cannot.
bool recordCompletion(const std::string& outputPath);
// The file at `outputPath` is no longer a complete conversion (one with segments missing took
// its place): its entry goes.
void forgetCompletion(const std::string& outputPath);

} // namespace mirevan::convert
