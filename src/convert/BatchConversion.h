#pragma once

#include "convert/BatchLog.h"
#include "convert/BatchSettings.h"
#include "convert/CompletionRecord.h"
#include "convert/ConversionStatus.h"
#include "convert/DiskSpace.h"
#include "convert/FailureReason.h"
#include "convert/OutputFiles.h"
#include "convert/TranscoderOutputParser.h"
#include "convert/TranscoderProcess.h"
#include "hls/AdaptiveTransfers.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirevan::hls {
class SegmentFetcher;
class SegmentPrefetcher;
} // namespace mirevan::hls

namespace mirevan::support {
class TaskPool;
class Waiter;
} // namespace mirevan::support

namespace mirevan::convert {

// What a batch does with a lesson.
enum class JobMode
{
    resume, // converted unless an earlier run completed its file ("已完成")
    overwrite, // converted again whatever is there
    leave, // not part of this run; its name is still taken, so the others keep theirs
};

// One lesson to convert: its HLS playlist and the file to write.
struct ConversionJob
{
    std::string link;
    std::string outputPath;
    JobMode mode = JobMode::resume;
    std::string lessonId {}; // the shop's id for the lesson, where its catalogue gives one
};

// Why a lesson's file has a number in its name: a file of its name was there, and not its own.
enum class NameClash
{
    none,
    anotherLesson, // another lesson's, converted by a run of ours (or by an earlier job of this one)
    notOurs, // a file no conversion of ours made: the user's own
};

// How a lesson ended, and why when it did not complete.
struct JobOutcome
{
    ConversionStatus status = ConversionStatus::none;
    BatchCause cause = BatchCause::none;
    std::vector<std::string> reason {}; // the transcoder's last lines that told of a failure
    std::chrono::milliseconds took {};
    std::uint64_t fetched = 0; // bytes the lesson's prefetcher fetched, this attempt
    int attempts = 0;
    bool retryFollows = false; // not final: the lesson is tried again at the end of the batch
    bool included = true; // false for a job the batch leaves alone
    // The lesson's file, where it was converted or found complete, once the batch has named it.
    std::string outputPath {};
    NameClash nameClash = NameClash::none;

    bool complete() const
    {
        return status == ConversionStatus::completed || status == ConversionStatus::alreadyComplete;
    }
};

// Where a batch stands, for a progress line.
struct BatchProgress
{
    size_t lesson = 0; // the one at work, 1 for the first of the batch's lessons
    size_t job = 0; // the one at work, as its index among the batch's jobs
    size_t lessons = 0; // in the batch, skipped ones included
    size_t completed = 0; // converted now or earlier
    size_t failed = 0;
    std::optional<std::chrono::seconds> left {}; // once it can be estimated
    // What the batch's own transfers brought so far, all lessons together (not what the
    // transcoder fetched itself), and how fast over the last few seconds.
    std::uint64_t fetched = 0;
    std::optional<double> speed {}; // bytes per second
    std::chrono::milliseconds elapsed {}; // since the batch began
};

// What the transcoder does to the audio it copies.
enum class AudioFilter
{
    adtsToAsc, // AAC put into the form MP4 and the others hold: the command for every lesson at first
    none, // for audio the filter refuses (MP3 and the like), which the containers hold as it is
};

// The transcoder's command for a job: copy the streams of the playlist into the output file,
// replacing a file of that name, with the audio put through `audio`.
std::vector<std::string> transcoderCommand(
    const std::string& transcoder, const ConversionJob& job, AudioFilter audio = AudioFilter::adtsToAsc);

// Hears how a batch goes, on the worker thread that converts the job in question.
class ConversionObserver
{
public:
    virtual ~ConversionObserver() = default;
    // What the transcoder's output told about job `index`.
    virtual void onUpdate(size_t index, const ConversionUpdate& update) = 0;
    // Job `index` has ended so.
    virtual void onJobFinished(size_t index, const JobOutcome& outcome) = 0;
    // The batch moved on: a lesson began or ended, or the time left changed.
    virtual void onProgress(const BatchProgress&) { }
    // The transfers a server gets changed (their count adapts, or it refused more), on the
    // thread that fetches the segments.
    virtual void onTransfers(const hls::TransferChange&) { }
};

// How a batch ended: each job's outcome, in the jobs' order.
struct BatchResult
{
    std::vector<JobOutcome> outcomes;
    std::string logPath {}; // empty when no log could be written
    std::string logProblem {}; // why, when a log was asked for
    // Set when the batch ended because an output folder's disk was full.
    std::optional<DiskFull> diskFull {};
    std::uint64_t fetched = 0; // by the batch's own transfers
    std::chrono::milliseconds took {};
    bool stopped = false;

    size_t count(ConversionStatus status) const;
    // Of the jobs in the batch, those that did not complete, now or earlier.
    size_t notCompleted() const;
};

// Converts every job, one after another, by running the transcoder once per job. Each job's file
// is named from its output path as the batch begins: a name longer than the file system takes is
// cut on a character boundary, and a name whose file is not the lesson's own (another lesson's, as
// the folder's CompletionRecord knows them, one an earlier job of the batch takes, or a file no
// conversion of ours made) is numbered, "名称 (2).MP4": no lesson is taken for another, and no
// file that is not the lesson's own is replaced. A job whose own file an earlier run completed is
// skipped unless it is to be overwritten; a job that failed for a reason that may pass is tried
// again once the others are done. A lesson is completed only when the transcoder says so, every
// segment was handed over whole, the transcoder found no more corrupt input than the playlist's
// discontinuities explain, and its output is as long as the playlist, within a target duration;
// otherwise its segments are missing. The transcoder writes to a temporary file beside the job's
// output file, which replaces the output file only when the lesson has been converted: a failure,
// a stop or the program's end never costs a file converted earlier, a lesson with segments missing
// never replaces a complete one, and a link at the output name is replaced, not written through.
// The batch holds a lock on its temporary file while it lives; a run removes the older ones of
// its folders that nobody holds, left by a program that was killed.
class BatchConversion
{
public:
    // An HTTP(S) playlist goes through a
    // segment prefetcher when the settings allow more than one transfer, ask for the lowest
    // variant or limit the rate, and it can take the playlist over; the transcoder's command stays the same, with the
    // prefetcher's address as its input. The lessons' prefetchers share one fetcher, so one budget and one set of
    // connections: once a lesson's segments have all been started, the next lesson's playlist is
    // taken over and its segments follow while the transcoder is still at work. A lesson the
    // transcoder calls complete is one with segments missing when the prefetcher could not hand
    // one over whole.
    BatchConversion(std::string transcoder, std::vector<ConversionJob> jobs, ConversionObserver& observer,
        BatchSettings settings = {});
    ~BatchConversion();

    // Runs the jobs as tasks of `pool` with a limit of one, waiting on `waiter`; returns when the
    // last has ended. A stop request starts no further job and ends the transcoder at work, whose
    // temporary file goes at once ("已停止"); the jobs not reached keep no status.
    BatchResult run(support::TaskPool& pool, support::Waiter& waiter, std::stop_token cancel = {});

private:
    // Starts the log, has the system kept awake when it is to, sweeps the output folders and reads
    // their records, on a worker thread; the jobs to convert, none when the batch was stopped
    // meanwhile.
    std::vector<size_t> prepare();
    // Asks for the system's sleep lock (and the desktop's, for a window's batch) and holds them
    // until `ended`: beside the batch, which a bus that never answers does not hold up.
    void keepAwake(std::stop_token ended) const;
    // Names job `index`'s file (see the class), after the names `taken` by the jobs before it.
    void name(size_t index, std::set<std::string>& taken);
    // What the batch's checks make of a lesson the transcoder completed: its status, and why
    // when its segments are missing.
    ConversionStatus checked(
        const TranscoderOutputParser& parser, const hls::SegmentPrefetcher* prefetcher, JobOutcome& outcome) const;
    // Converts job `index`, on a worker thread; job `next` is the one to prepare for meanwhile.
    void convert(size_t index, std::optional<size_t> next);
    // Job `index`'s playlist taken over by a prefetcher of the batch's fetcher; nullptr when it
    // goes to the transcoder as it is.
    std::unique_ptr<hls::SegmentPrefetcher> takeOver(size_t index) const;
    // A line of the prefetcher's in the batch's log: what it changed or left to the transcoder.
    void logNote(const std::string& note) const;
    void finish(size_t index, JobOutcome outcome);
    // Ends the batch at job `index` for want of space: no further lesson starts, none is retried.
    void stopForSpace(size_t index, const DiskFull& shortage);
    // "[3/47] <link>", a lesson's first line in the log.
    std::string lessonHeading(size_t index) const;
    // Writes how a lesson's conversion went into the log.
    void logLesson(size_t index, const JobOutcome& outcome, const std::vector<std::string>& command,
        const std::vector<std::string>& transcoderLines);
    void tellProgress(size_t index, double lessonDone);

    std::string transcoder_;
    std::vector<ConversionJob> jobs_;
    std::map<std::string, CompletionRecord> records_; // of the output folders, by folder
    // What each job's name was as the batch began.
    struct Named
    {
        bool completeHere = false; // its own file there is complete
        bool claimed = true; // the record says whose that file is
        NameClash clash = NameClash::none;
    };
    std::vector<Named> named_;
    std::vector<bool> completeAtStart_; // and to be skipped
    ConversionObserver& observer_;
    BatchSettings settings_;
    std::string userAgent_; // the transcoder's, for the prefetcher's requests
    std::shared_ptr<hls::SegmentFetcher> fetcher_; // the prefetchers', when they are used
    // The next lesson's prefetcher, made while the one before was at work.
    struct Prepared
    {
        size_t index;
        std::unique_ptr<hls::SegmentPrefetcher> prefetcher;
    };
    std::optional<Prepared> prepared_;
    BatchResult result_;
    std::unique_ptr<BatchLog> log_;
    std::jthread awake_; // keepAwake(), when the batch is to keep the system awake
    DiskRoom room_;
    RunningTranscoder running_;
    std::stop_token cancel_;
    std::stop_token transfers_; // the prefetchers', stopped before the transcoder is
    // For the progress: lessons to convert in this round, and the time spent converting.
    size_t toConvert_ = 0;
    size_t converted_ = 0; // of them, ended
    std::chrono::steady_clock::duration convertingTime_ {};
    std::chrono::steady_clock::time_point lessonStarted_ {};
    std::chrono::steady_clock::time_point started_ {}; // the batch
    std::chrono::steady_clock::time_point progressTold_ {};
};

} // namespace mirevan::convert
