#pragma once

#include "convert/ConversionStatus.h"
#include "convert/TranscoderOutputParser.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::support {
class TaskPool;
class Waiter;
} // namespace mirevan::support

namespace mirevan::convert {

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

// Where lesson number `serial` called `name` is converted to: `directory` as given, "/", its file
// name (support::lessonFileName), the format's extension. A relative path gets "./" in front, so
// that one beginning with "-" never reads as an option.
std::string outputPath(std::string_view directory, std::string_view name, int serial, OutputFormat format);

// Why no lesson could be converted into `directory` (a new file cannot be made there), in the
// system's words; nullopt when one can.
std::optional<std::string> outputDirectoryProblem(const std::string& directory);

// One lesson to convert: its HLS playlist and the file to write.
struct ConversionJob
{
    std::string link;
    std::string outputPath;
};

// The transcoder's command for a job: copy the streams of the playlist into the output file,
// replacing a file of that name, with the AAC audio put through the ADTS-to-ASC filter.
std::vector<std::string> transcoderCommand(const std::string& transcoder, const ConversionJob& job);

// Hears how a batch goes, on the worker thread that converts the job in question.
class ConversionObserver
{
public:
    virtual ~ConversionObserver() = default;
    // What the transcoder's output told about job `index`.
    virtual void onUpdate(size_t index, const ConversionUpdate& update) = 0;
    // Job `index` has ended with `status`.
    virtual void onJobFinished(size_t index, ConversionStatus status) = 0;
};

struct BatchSettings
{
    // A transcoder that prints nothing this long is ended (a server that stopped answering), and
    // its job fails.
    std::chrono::milliseconds silenceLimit {std::chrono::seconds(60)};
    // Segment transfers at once for a lesson through the segment prefetcher; 1: the transcoder
    // fetches the playlist and its segments itself.
    size_t parallelTransfers = 1;
    // The bytes the prefetcher may hold ahead of the transcoder.
    std::uint64_t prefetchBudget = 64 << 20;
};

// The segment transfers at once that config.ini in `runDirectory` asks for (section "下载", key
// "并发数"): 8 when it names no number of 1 or more, at most 32.
size_t configuredParallelTransfers(const std::string& runDirectory);
// The prefetcher's budget that config.ini in `runDirectory` asks for (section "下载", key
// "预读上限MB", in MiB): 64 MiB when it names no number of 1 or more, at most 4096 MiB.
std::uint64_t configuredPrefetchBudget(const std::string& runDirectory);

// Converts every job, one after another, by running the transcoder once per job. The transcoder
// writes to a temporary file beside the job's output file, which replaces the output file only
// when the lesson has been converted: a failure, a stop or the program's end never costs a file
// converted earlier, and a link at the output name is replaced, not written through. The batch
// holds a lock on its temporary file while it lives; a run removes the older ones of its folders
// that nobody holds, left by a program that was killed.
class BatchConversion
{
public:
    // Jobs whose output file an earlier job of the batch writes already get a name of their own:
    // "名称 (2).MP4"; a name longer than the file system takes is cut, on a character boundary,
    // so that it fits with its extension and such a number. An HTTP(S) playlist goes through a
    // segment prefetcher when the settings allow more than one transfer and it can take the
    // playlist over; the transcoder's command stays the same, with the prefetcher's address as
    // its input. A lesson the transcoder calls complete is one with segments missing when the
    // prefetcher could not hand one over whole.
    BatchConversion(std::string transcoder, std::vector<ConversionJob> jobs, ConversionObserver& observer,
        BatchSettings settings = {});

    // Runs the jobs as tasks of `pool` with a limit of one, waiting on `waiter`; returns when the
    // last has ended. A stop request starts no further job and ends the transcoder at work (its
    // job then fails). The final status of every job; none for those never started.
    std::vector<ConversionStatus> run(support::TaskPool& pool, support::Waiter& waiter, std::stop_token cancel = {});
    // The pool task for job `taskNumber` - 1, on a worker thread.
    int convertRow(int taskNumber);

private:
    std::string transcoder_;
    std::vector<ConversionJob> jobs_;
    ConversionObserver& observer_;
    BatchSettings settings_;
    std::string userAgent_; // the transcoder's, for the prefetcher's requests
    std::vector<ConversionStatus> statuses_;
    std::stop_token cancel_;
    std::stop_token transfers_; // the prefetchers', stopped before the transcoder is
};

} // namespace mirevan::convert
