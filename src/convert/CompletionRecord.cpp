#include "convert/CompletionRecord.h"

#include "support/AtomicFile.h"
#include "support/FileDescriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace mirevan::convert {

namespace {

using Json = nlohmann::json;
using Entries = std::unordered_map<std::string, RecordEntry>;

// The record is small; one that is not is no record of ours.
constexpr size_t largestRecord = 16 << 20;
// How often a long reading looks whether it is to stop: every so many entries.
constexpr unsigned stopCheckInterval = 4096;

struct Place
{
    std::string directory; // with its final "/"
    std::string name;
};

Place placeOf(const std::string& outputPath)
{
    const size_t slash = outputPath.rfind('/');
    if (slash == std::string::npos)
        return {"./", outputPath};
    return {outputPath.substr(0, slash + 1), outputPath.substr(slash + 1)};
}

std::string withSlash(const std::string& directory)
{
    return directory.ends_with('/') ? directory : directory + "/";
}

// What identifies the file as it is now; nullopt when it is not a regular file.
std::optional<FileIdentity> identityOf(const std::string& path)
{
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileIdentity {.size = info.st_size,
        .modified = info.st_mtim.tv_sec,
        .modifiedNanoseconds = info.st_mtim.tv_nsec,
        .inode = info.st_ino,
        .changed = info.st_ctim.tv_sec,
        .changedNanoseconds = info.st_ctim.tv_nsec};
}

// Whether `now` is the file `recorded` describes. An entry of an earlier version, without inode
// and change time, is judged by what it has: its file is not converted again for want of them.
bool sameFile(const FileIdentity& recorded, const FileIdentity& now)
{
    return recorded.size == now.size && recorded.modified == now.modified
        && recorded.modifiedNanoseconds == now.modifiedNanoseconds && (!recorded.inode || recorded.inode == now.inode)
        && (!recorded.changed || recorded.changed == now.changed)
        && (!recorded.changedNanoseconds || recorded.changedNanoseconds == now.changedNanoseconds);
}

// Reads the record's JSON as it streams by, straight into a hashed map: an object of names, each
// with an object of whole numbers, the texts naming its lesson and whether it is complete. An
// entry of any other shape is no entry of ours and is left out; text that is no JSON object
// leaves the record empty.
class RecordReader
{
public:
    RecordReader(Entries& entries, std::stop_token stop)
        : entries_(entries)
        , stop_(std::move(stop))
    { }

    bool stopped() const { return stopped_; }

    bool null() { return scalar(std::nullopt); }
    bool boolean(bool value)
    {
        if (depth_ == 2 && field_ == completeField) {
            complete_ = value;
            return true;
        }
        return scalar(std::nullopt);
    }
    bool number_integer(Json::number_integer_t number) { return scalar(static_cast<std::uint64_t>(number)); }
    bool number_unsigned(Json::number_unsigned_t number) { return scalar(number); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(std::nullopt); }
    bool string(Json::string_t& value)
    {
        if (depth_ == 2 && (field_ == lessonField || field_ == linkField)) {
            (field_ == lessonField ? lesson_ : link_) = std::move(value);
            return true;
        }
        return scalar(std::nullopt);
    }
    bool binary(Json::binary_t&) { return scalar(std::nullopt); }
    bool start_object(std::size_t)
    {
        if (depth_ == 0)
            isObject_ = true;
        if (++depth_ == 2) {
            fields_ = {};
            lesson_.reset();
            link_.reset();
            complete_ = true;
            wellFormed_ = true;
        } else if (depth_ > 2) {
            wellFormed_ = false;
        }
        return true;
    }
    bool key(Json::string_t& key)
    {
        if (depth_ == 1) {
            if (++entriesRead_ % stopCheckInterval == 0 && stop_.stop_requested()) {
                stopped_ = true;
                return false;
            }
            name_ = std::move(key);
        } else if (depth_ == 2) {
            const auto at = std::ranges::find(fieldNames, key);
            field_ = static_cast<size_t>(at - fieldNames.begin());
        }
        return true;
    }
    bool end_object()
    {
        if (depth_-- == 2 && wellFormed_ && fields_[0] && fields_[1] && fields_[2]) {
            const auto whole = [&](size_t i) { return static_cast<std::int64_t>(*fields_[i]); };
            const auto optional = [&](size_t i) { return fields_[i] ? std::optional(whole(i)) : std::nullopt; };
            RecordEntry entry {.file = {.size = whole(0),
                                   .modified = whole(1),
                                   .modifiedNanoseconds = whole(2),
                                   .inode = fields_[3],
                                   .changed = optional(4),
                                   .changedNanoseconds = optional(5)},
                .complete = complete_};
            if (lesson_ || link_)
                entry.lesson = LessonIdentity {lesson_.value_or(""), link_.value_or("")};
            entries_.insert_or_assign(std::move(name_), std::move(entry));
        }
        return true;
    }
    bool start_array(std::size_t)
    {
        ++depth_;
        wellFormed_ = false;
        return true;
    }
    bool end_array()
    {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Whether the text was a JSON object.
    bool wasObject() const { return isObject_; }

private:
    // The whole numbers first; then the lesson's id, its link, and whether it is complete.
    static constexpr std::array<std::string_view, 9> fieldNames {"size", "modified", "modifiedNanoseconds", "inode",
        "changed", "changedNanoseconds", "lesson", "link", "complete"};
    static constexpr size_t numberFields = 6;
    static constexpr size_t lessonField = 6;
    static constexpr size_t linkField = 7;
    static constexpr size_t completeField = 8;

    // A value at the place the reader has reached; only whole numbers (as their bits) are numbers'
    // fields, and a field of the wrong kind makes the entry none of ours.
    bool scalar(std::optional<std::uint64_t> number)
    {
        if (depth_ == 2 && number && field_ < numberFields)
            fields_[field_] = number;
        else if (depth_ == 2 && field_ < fieldNames.size())
            wellFormed_ = false;
        return true;
    }

    Entries& entries_;
    std::stop_token stop_;
    int depth_ = 0;
    bool isObject_ = false;
    bool wellFormed_ = false;
    bool stopped_ = false;
    unsigned entriesRead_ = 0;
    std::string name_;
    size_t field_ = fieldNames.size();
    std::array<std::optional<std::uint64_t>, numberFields> fields_ {};
    std::optional<std::string> lesson_;
    std::optional<std::string> link_;
    bool complete_ = true;
};

// The entries of the record in `directory` (with its final "/"); nullopt when stopped.
std::optional<Entries> readEntries(const std::string& directory, const std::stop_token& stop = {})
{
    Entries entries;
    const auto bytes = support::readWholeFile(directory + std::string(completionRecordName), nullptr, largestRecord);
    if (!bytes)
        return entries;
    RecordReader reader(entries, stop);
    const bool read = Json::sax_parse(*bytes, &reader);
    if (reader.stopped())
        return std::nullopt;
    if (!read || !reader.wasObject())
        entries.clear();
    return entries;
}

std::string recordText(const Entries& entries)
{
    std::vector<const Entries::value_type*> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : entries)
        sorted.push_back(&entry);
    std::ranges::sort(sorted, [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string text = "{";
    for (const auto* entry : sorted) {
        const FileIdentity& file = entry->second.file;
        Json fields
            = {{"size", file.size}, {"modified", file.modified}, {"modifiedNanoseconds", file.modifiedNanoseconds}};
        if (file.inode)
            fields["inode"] = *file.inode;
        if (file.changed)
            fields["changed"] = *file.changed;
        if (file.changedNanoseconds)
            fields["changedNanoseconds"] = *file.changedNanoseconds;
        if (const auto& lesson = entry->second.lesson) {
            if (!lesson->id.empty())
                fields["lesson"] = lesson->id;
            fields["link"] = lesson->link;
        }
        if (!entry->second.complete)
            fields["complete"] = false;
        text += text.size() == 1 ? "\n\t" : ",\n\t";
        text += Json(entry->first).dump(-1, ' ', false, Json::error_handler_t::replace) + ": "
            + fields.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return text + "\n}\n";
}

// Holds an exclusive lock on the folder while it lives, so that two batches in one folder take
// turns with the record.
class FolderLock
{
public:
    // Waits for the lock unless `wait` is false; then held() tells whether it was free.
    explicit FolderLock(const std::string& directory, bool wait = true)
        : folder_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        held_ = folder_.get() >= 0 && ::flock(folder_.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0;
    }

    int folder() const { return folder_.get(); }
    bool held() const { return held_; }

private:
    support::FileDescriptor folder_;
    bool held_ = false;
};

// Removes the copies of the record in `directory` that a writer killed before its rename left
// ("<record>.tmp-XXXXXX"): under the folder's `lock`, no living writer has one.
void removeLeftoverCopies(const std::string& directory, const FolderLock& lock)
{
    const support::DirectoryStream entries(::opendir(directory.c_str()));
    if (!entries || !lock.held())
        return;
    const std::string prefix = std::string(completionRecordName) + ".tmp-";
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string_view name = entry->d_name;
        struct stat info = {};
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix)
            && ::fstatat(lock.folder(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ::unlinkat(lock.folder(), entry->d_name, 0);
    }
}

// Changes the entries under the folder's lock and writes the record back. Not flushed: a record
// lost to a power cut costs a conversion, and one that outlives its file is caught by the
// file's identity.
template<typename Change>
bool changeRecord(const Place& place, Change change)
{
    const FolderLock lock(place.directory);
    Entries entries = readEntries(place.directory).value_or(Entries {});
    change(entries);
    return support::replaceFileAtomically(place.directory + std::string(completionRecordName), recordText(entries),
        0644, support::Durability::programCrash);
}

} // namespace

std::optional<CompletionRecord> CompletionRecord::read(const std::string& directory, std::stop_token stop)
{
    const std::string folder = withSlash(directory);
    {
        // Not waited for: a batch that writes the record now leaves the sweep to a later one.
        const FolderLock lock(folder, false);
        removeLeftoverCopies(folder, lock);
    }
    auto entries = readEntries(folder, stop);
    if (!entries)
        return std::nullopt;
    CompletionRecord record;
    record.entries_ = std::move(*entries);
    return record;
}

std::optional<RecordEntry> CompletionRecord::entryFor(const std::string& outputPath) const
{
    const auto entry = entries_.find(placeOf(outputPath).name);
    if (entry == entries_.end())
        return std::nullopt;
    const auto identity = identityOf(outputPath);
    if (!identity || !sameFile(entry->second.file, *identity))
        return std::nullopt;
    return entry->second;
}

bool recordedComplete(const std::string& outputPath)
{
    const auto record = CompletionRecord::read(placeOf(outputPath).directory);
    const auto entry = record ? record->entryFor(outputPath) : std::nullopt;
    return entry && entry->complete;
}

bool recordConversion(const std::string& outputPath, const LessonIdentity& lesson, bool complete)
{
    const auto identity = identityOf(outputPath);
    if (!identity)
        return false;
    const Place place = placeOf(outputPath);
    return changeRecord(place, [&](Entries& entries) {
        entries.insert_or_assign(place.name, RecordEntry {.file = *identity, .lesson = lesson, .complete = complete});
    });
}

} // namespace mirevan::convert
