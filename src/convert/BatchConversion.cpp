#include "convert/BatchConversion.h"

#include "convert/CommandRunner.h"
#include "convert/TranscoderProcess.h"
#include "hls/SegmentPrefetcher.h"
#include "support/IniFile.h"
#include "support/TaskPool.h"
#include "support/TextRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

namespace mirevan::convert {

namespace {

// What the transcoder calls itself on the web, "Lavf/" and its libavformat version, as its
// "-version" lists it ("libavformat    59. 27.100 / 59. 27.100"); "Lavf" when it lists none.
std::string transcoderUserAgent(const std::string& transcoder)
{
    std::string output;
    runCaptured({transcoder, "-version"}, [&](std::string_view chunk) { output += chunk; });
    const size_t at = output.find("libavformat");
    if (at == std::string::npos)
        return "Lavf";
    std::string version;
    for (size_t i = at + 11; i < output.size() && output[i] != '/' && output[i] != '\n'; ++i) {
        if (std::isdigit(static_cast<unsigned char>(output[i])) || output[i] == '.')
            version += output[i];
    }
    return version.empty() ? "Lavf" : "Lavf/" + version;
}

constexpr std::array<std::string_view, 4> extensions {".MP4", ".FLV", ".MKV", ".TS"};

// ".MP4", ".FLV", ".MKV" or ".TS".
std::string_view extensionOf(OutputFormat format)
{
    return extensions.at(static_cast<size_t>(format));
}

// Where the extension of a path's file name begins; the path's end when it has none.
size_t extensionAt(std::string_view path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) ? dot : path.size();
}

// `path`, or when it is taken already, the first of "名称 (2).MP4", "名称 (3).MP4", … that is not.
std::string untakenPath(const std::string& path, const std::set<std::string>& taken)
{
    std::string candidate = path;
    const size_t extension = extensionAt(path);
    for (int number = 2; taken.contains(candidate); ++number)
        candidate = path.substr(0, extension) + " (" + std::to_string(number) + ")" + path.substr(extension);
    return candidate;
}

// The permissions a file that the transcoder made itself would have: 0666 less the umask.
mode_t newFileMode()
{
    static const mode_t mode = [] {
        // Read, not set and set back, as umask() would: other threads may be making files.
        unsigned mask = 022;
        if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status) != nullptr) {
                if (std::sscanf(line, "Umask: %o", &mask) == 1)
                    break;
            }
            std::fclose(status);
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// A new, empty file beside `path`, with its extension so that the transcoder picks the same
// container: "<directory>/.mirevan-XXXXXX.MP4". Empty text when none can be made.
std::string makeTemporaryOutput(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string extension = path.substr(extensionAt(path));
    std::string name = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".mirevan-XXXXXX" + extension;
    const int fd = ::mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
    if (fd < 0)
        return {};
    ::fchmod(fd, newFileMode());
    ::close(fd);
    return name;
}

bool isNonEmptyFile(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

} // namespace

std::optional<OutputFormat> outputFormatAt(int index)
{
    if (index < 0 || index >= static_cast<int>(extensions.size()))
        return std::nullopt;
    return static_cast<OutputFormat>(index);
}

std::string outputPath(std::string_view directory, std::string_view name, int serial, OutputFormat format)
{
    std::string path
        = std::string(directory) + "/" + support::lessonFileName(name, serial) + std::string(extensionOf(format));
    if (!path.starts_with('/'))
        path.insert(0, "./");
    return path;
}

std::optional<std::string> outputDirectoryProblem(const std::string& directory)
{
    // Made as the batch makes its temporary files, so that what it meets is what this finds.
    std::string probe = directory + "/.mirevan-XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return std::string(std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

std::vector<std::string> transcoderCommand(const std::string& transcoder, const ConversionJob& job)
{
    return {transcoder, "-threads", "0", "-i", job.link, "-c", "copy", "-y", "-bsf:a", "aac_adtstoasc", job.outputPath};
}

size_t configuredParallelTransfers(const std::string& runDirectory)
{
    const std::string value = support::readIniValue(support::configIniPath(runDirectory), "下载", "并发数");
    long long number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || number < 1)
        return 8;
    return static_cast<size_t>(std::min(number, 32LL));
}

BatchConversion::BatchConversion(
    std::string transcoder, std::vector<ConversionJob> jobs, ConversionObserver& observer, BatchSettings settings)
    : transcoder_(std::move(transcoder))
    , jobs_(std::move(jobs))
    , observer_(observer)
    , settings_(settings)
{
    std::set<std::string> taken;
    for (ConversionJob& job : jobs_) {
        job.outputPath = untakenPath(job.outputPath, taken);
        taken.insert(job.outputPath);
    }
}

std::vector<ConversionStatus> BatchConversion::run(
    support::TaskPool& pool, support::Waiter& waiter, std::stop_token cancel)
{
    statuses_.assign(jobs_.size(), ConversionStatus::none);
    if (cancel.stop_requested())
        return statuses_;
    cancel_ = cancel;
    if (settings_.parallelTransfers > 1)
        userAgent_ = transcoderUserAgent(transcoder_);
    const std::stop_callback stopping(cancel, [&pool] {
        pool.stop();
        terminateRunningTranscoder();
    });
    pool.run([this](int taskNumber) { return convertRow(taskNumber); }, 1, static_cast<int>(jobs_.size()), waiter);
    return statuses_;
}

int BatchConversion::convertRow(int taskNumber)
{
    const auto index = static_cast<size_t>(taskNumber - 1);
    if (cancel_.stop_requested())
        return 0;
    const ConversionJob& job = jobs_[index];
    TranscoderOutputParser parser([&](const ConversionUpdate& update) { observer_.onUpdate(index, update); });
    ConversionStatus status = ConversionStatus::failed;
    const std::string temporary = makeTemporaryOutput(job.outputPath);
    if (temporary.empty()) {
        parser.finish(std::nullopt); // nowhere to write: as good as not started
        status = parser.status();
    } else {
        setTemporaryOutput(temporary);
        // Ends with the row: its transfers and server go when the transcoder is done.
        const auto prefetcher = settings_.parallelTransfers > 1
            ? hls::SegmentPrefetcher::takeOver(job.link, {settings_.parallelTransfers, userAgent_})
            : nullptr;
        // A stop while the playlist was being fetched: the transcoder is not started at all.
        const auto exitStatus = cancel_.stop_requested()
            ? std::nullopt
            : runCaptured(transcoderCommand(transcoder_, {prefetcher ? prefetcher->address() : job.link, temporary}),
                [&](std::string_view chunk) { parser.parseChunk(chunk); },
                {.onChild =
                        [this](pid_t transcoder) {
                            setRunningTranscoder(transcoder);
                            // A stop that came after the check above but before this process
                            // could be signalled.
                            if (transcoder > 0 && cancel_.stop_requested())
                                terminateRunningTranscoder();
                        },
                    .silenceLimit = settings_.silenceLimit});
        parser.finish(exitStatus, isNonEmptyFile(temporary));
        status = parser.status();
        // Unless the program's end has removed it already, the file is kept or removed now.
        if (claimTemporaryOutput(temporary)) {
            const bool converted = status == ConversionStatus::completed || status == ConversionStatus::segmentsMissing;
            if (!converted || ::rename(temporary.c_str(), job.outputPath.c_str()) != 0) {
                ::unlink(temporary.c_str());
                if (converted) {
                    status = ConversionStatus::failed;
                    observer_.onUpdate(index, {.status = status});
                }
            }
        }
    }
    statuses_[index] = status;
    observer_.onJobFinished(index, status);
    return 0;
}

} // namespace mirevan::convert
