#include "convert/CompletionRecord.h"

#include "support/AtomicFile.h"
#include "support/FileDescriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace mirevan::convert {

namespace {

using Json = nlohmann::ordered_json;

// The record is small; one that is not is no record of ours.
constexpr size_t largestRecord = 16 << 20;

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

// What identifies the file as it is now: its size and modification time; nullopt when it is not a
// regular file.
std::optional<Json> identityOf(const std::string& path)
{
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return Json {
        {"size", info.st_size}, {"modified", info.st_mtim.tv_sec}, {"modifiedNanoseconds", info.st_mtim.tv_nsec}};
}

Json readRecord(const std::string& directory)
{
    const auto bytes = support::readWholeFile(directory + std::string(completionRecordName), nullptr, largestRecord);
    if (!bytes)
        return Json::object();
    Json record = Json::parse(*bytes, nullptr, false);
    return record.is_object() ? record : Json::object();
}

// Holds an exclusive lock on the folder while it lives, so that two batches in one folder take
// turns with the record.
class FolderLock
{
public:
    explicit FolderLock(const std::string& directory)
        : folder_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (folder_.get() >= 0)
            ::flock(folder_.get(), LOCK_EX);
    }

private:
    support::FileDescriptor folder_;
};

// Changes the entry for `place` under the folder's lock and writes the record back. Not flushed:
// a record lost to a power cut costs a conversion, and one that outlives its file is caught by
// the file's size and time.
template<typename Change>
bool changeRecord(const Place& place, Change change)
{
    const FolderLock lock(place.directory);
    Json record = readRecord(place.directory);
    change(record);
    return support::replaceFileAtomically(place.directory + std::string(completionRecordName),
        record.dump(1, '\t', false, Json::error_handler_t::replace) + '\n', 0644, support::Durability::programCrash);
}

} // namespace

bool recordedComplete(const std::string& outputPath)
{
    const Place place = placeOf(outputPath);
    const Json record = readRecord(place.directory);
    const auto entry = record.find(place.name);
    const auto identity = identityOf(outputPath);
    return entry != record.end() && identity && *entry == *identity;
}

bool recordCompletion(const std::string& outputPath)
{
    const auto identity = identityOf(outputPath);
    if (!identity)
        return false;
    const Place place = placeOf(outputPath);
    return changeRecord(place, [&](Json& record) { record[place.name] = *identity; });
}

void forgetCompletion(const std::string& outputPath)
{
    const Place place = placeOf(outputPath);
    if (!readRecord(place.directory).contains(place.name))
        return;
    changeRecord(place, [&](Json& record) { record.erase(place.name); });
}

} // namespace mirevan::convert
