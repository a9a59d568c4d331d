#include "convert/BatchConversion.h"

#include "convert/CommandRunner.h"
#include "convert/TranscoderAgent.h"
#include "desktop/PortalInhibitor.h"
#include "desktop/SleepInhibitor.h"
#include "hls/SegmentPrefetcher.h"
#include "support/TaskPool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace mirevan::convert {

namespace {

// The size of the file at `path`; nullopt when there is none.
std::optional<std::uint64_t> fileSize(const std::string& path)
{
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// A folder holds no more numbered files of one name than this.
constexpr int mostNumbers = 1000;
// How far short of its playlist a lesson's output may end when no playlist told its target
// duration (the transcoder fetched it alone): a long target duration.
constexpr double defaultTargetSeconds = 10;

// "12.3 s".
std::string secondsText(std::chrono::milliseconds duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000);
    return text;
}

} // namespace

std::vector<std::string> transcoderCommand(const std::string& transcoder, const ConversionJob& job, AudioFilter audio)
{
    if (audio == AudioFilter::none)
        return {transcoder, "-threads", "0", "-i", job.link, "-c", "copy", "-y", job.outputPath};
    return {transcoder, "-threads", "0", "-i", job.link, "-c", "copy", "-y", "-bsf:a", "aac_adtstoasc", job.outputPath};
}

BatchConversion::BatchConversion(
    std::string transcoder, std::vector<ConversionJob> jobs, ConversionObserver& observer, BatchSettings settings)
    : transcoder_(std::move(transcoder))
    , jobs_(std::move(jobs))
    , observer_(observer)
    , settings_(std::move(settings))
{ }

BatchConversion::~BatchConversion() = default;

BatchResult BatchConversion::run(support::TaskPool& pool, support::Waiter& waiter, std::stop_token cancel)
{
    result_ = {};
    result_.outcomes.resize(jobs_.size());
    for (size_t i = 0; i < jobs_.size(); ++i)
        result_.outcomes[i].included = jobs_[i].mode != JobMode::leave;
    if (cancel.stop_requested()) {
        result_.stopped = true;
        return result_;
    }
    cancel_ = cancel;
    started_ = std::chrono::steady_clock::now();

    // The transfers go first: a transcoder that waits on one of them would not hear its signal.
    // What the stopped lesson made is not kept, so the transcoder is not given long to finish it.
    std::stop_source transfers;
    transfers_ = transfers.get_token();
    const std::stop_callback stopping(cancel, [this, &pool, &transfers] {
        transfers.request_stop();
        pool.stop();
        running_.terminate(std::chrono::seconds(1));
        running_.removeOutput();
    });
    // The start reads and sweeps the output folders: a worker's task, which no window waits on.
    std::vector<size_t> pending;
    pool.run(
        [this, &pending](int) {
            pending = prepare();
            return 0;
        },
        1, 1, waiter);
    for (int round = 0; !pending.empty() && !cancel.stop_requested() && !result_.diskFull; ++round) {
        if (round > 0)
            toConvert_ = pending.size();
        converted_ = 0;
        convertingTime_ = {};
        // A task takes the complete lessons in its way and then one to convert: a thread for each
        // lesson converted, none for each skipped.
        std::vector<size_t> shareEnds;
        for (size_t at = 0; at < pending.size(); ++at) {
            if (!completeAtStart_[pending[at]] || at + 1 == pending.size())
                shareEnds.push_back(at + 1);
        }
        pool.run(
            [this, &pending, &shareEnds](int taskNumber) {
                const auto share = static_cast<size_t>(taskNumber - 1);
                for (size_t at = share == 0 ? 0 : shareEnds[share - 1]; at < shareEnds[share]; ++at) {
                    const auto next = std::find_if(pending.begin() + static_cast<std::ptrdiff_t>(at) + 1, pending.end(),
                        [this](size_t i) { return !completeAtStart_[i]; });
                    convert(pending[at], next == pending.end() ? std::nullopt : std::optional(*next));
                }
                return 0;
            },
            1, static_cast<int>(shareEnds.size()), waiter);
        std::erase_if(pending, [this](size_t i) { return !result_.outcomes[i].retryFollows; });
    }
    result_.stopped = cancel.stop_requested();
    result_.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    prepared_.reset();
    if (fetcher_)
        result_.fetched = fetcher_->rate().total();
    fetcher_.reset();
    awake_ = {};

    if (log_) {
        log_->write({"Mirevan batch ended " + logTime(std::chrono::system_clock::now())
            + (result_.stopped ? ", stopped by the user" : "") + ": "
            + std::to_string(result_.count(ConversionStatus::completed)) + " converted, "
            + std::to_string(result_.count(ConversionStatus::alreadyComplete)) + " already complete, "
            + std::to_string(result_.notCompleted()) + " not completed"});
    }
    return result_;
}

void BatchConversion::keepAwake(std::stop_token ended) const
{
    const auto systemLock = desktop::SleepInhibitor::take("Mirevan", "正在转码课程", ended);
    log_->write({systemLock.held() ? "the system is kept awake while the batch runs"
                                   : "the system may sleep during the batch: " + systemLock.problem(),
        ""});
    std::unique_ptr<desktop::PortalInhibitor> desktopLock;
    if (settings_.desktopWindow) {
        desktopLock = desktop::PortalInhibitor::take(*settings_.desktopWindow, "正在转码课程", ended);
        log_->write({desktopLock->held() ? "the desktop is asked not to suspend either"
                                         : "the desktop was not asked: " + desktopLock->problem(),
            ""});
    }
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, ended, [] { return false; });
}

std::vector<size_t> BatchConversion::prepare()
{
    log_ = std::make_unique<BatchLog>(settings_.logDirectory);
    result_.logPath = log_->path();
    result_.logProblem = log_->problem();
    const auto started = std::chrono::system_clock::now();
    log_->write({"Mirevan batch started " + logTime(started), "transcoder: " + transcoder_,
        "lessons: " + std::to_string(jobs_.size()) + ", parallel transfers: "
            + (settings_.adaptiveTransfers ? "as many as pay, from " + std::to_string(settings_.parallelTransfers)
                                           : std::to_string(settings_.parallelTransfers))
            + ", prefetch budget: " + std::to_string(settings_.prefetchBudget >> 20)
            + " MiB, retries: " + std::to_string(settings_.retries)
            + ", silence limit: " + std::to_string(settings_.silenceLimit.count() / 1000) + " s"
            + (settings_.quality == hls::Quality::lowest ? ", quality: lowest" : "")
            + (settings_.rateLimit > 0 ? ", rate limit: " + rateText(settings_.rateLimit) : ""),
        ""});

    if (settings_.keepAwake)
        awake_ = std::jthread([this](std::stop_token ended) { keepAwake(std::move(ended)); });

    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::set<std::string> directories;
    for (const ConversionJob& job : jobs_)
        directories.insert(job.outputPath.substr(0, job.outputPath.rfind('/') + 1));
    for (const std::string& directory : directories) {
        removeStaleTemporaryFiles(directory, now);
        auto record = CompletionRecord::read(directory, cancel_);
        if (!record)
            return {};
        records_.insert_or_assign(directory, std::move(*record));
    }

    // Every job has its name, those the batch leaves alone too, so that the others keep theirs.
    // The lessons complete already are skipped in their turn; the time left counts the others.
    named_.assign(jobs_.size(), {});
    std::set<std::string> taken;
    for (size_t i = 0; i < jobs_.size(); ++i)
        name(i, taken);
    std::vector<size_t> pending;
    completeAtStart_.assign(jobs_.size(), false);
    for (size_t i = 0; i < jobs_.size(); ++i) {
        if (jobs_[i].mode == JobMode::leave)
            continue;
        pending.push_back(i);
        completeAtStart_[i] = jobs_[i].mode == JobMode::resume && named_[i].completeHere;
    }
    toConvert_ = pending.size() - static_cast<size_t>(std::ranges::count(completeAtStart_, true));
    const bool throughPrefetcher = settings_.parallelTransfers > 1 || settings_.adaptiveTransfers
        || settings_.quality == hls::Quality::lowest || settings_.rateLimit > 0;
    if (toConvert_ > 0 && throughPrefetcher) {
        userAgent_ = transcoderUserAgent(transcoder_);
        fetcher_ = std::make_shared<hls::SegmentFetcher>(hls::FetchSettings {.parallel = settings_.parallelTransfers,
            .adaptive = settings_.adaptiveTransfers,
            .budget = settings_.prefetchBudget,
            .rateLimit = settings_.rateLimit,
            .userAgent = userAgent_,
            .onTransfers = [this](const hls::TransferChange& change) {
                logNote(hls::transferChangeText(change));
                observer_.onTransfers(change);
            }});
    }
    return pending;
}

void BatchConversion::name(size_t index, std::set<std::string>& taken)
{
    ConversionJob& job = jobs_[index];
    Named& named = named_[index];
    const LessonIdentity lesson = lessonIdentity(job.link, job.lessonId);
    const CompletionRecord& record = records_.at(job.outputPath.substr(0, job.outputPath.rfind('/') + 1));
    const std::string own = fittedPath(job.outputPath, {});
    std::set<std::string> passed = taken;
    for (int numbers = 0; numbers < mostNumbers; ++numbers) {
        const std::string path = fittedPath(job.outputPath, passed);
        const auto entry = record.entryFor(path);
        const bool ours = entry && (!entry->lesson || sameLesson(*entry->lesson, lesson));
        if (ours || !fileSize(path)) {
            named.completeHere = ours && entry->complete;
            named.claimed = !ours || entry->lesson.has_value();
            job.outputPath = path;
            break;
        }
        if (path == own)
            named.clash = entry ? NameClash::anotherLesson : NameClash::notOurs;
        passed.insert(path);
    }
    if (named.clash == NameClash::none && taken.contains(own))
        named.clash = NameClash::anotherLesson; // an earlier job's
    taken.insert(job.outputPath);
}

ConversionStatus BatchConversion::checked(
    const TranscoderOutputParser& parser, const hls::SegmentPrefetcher* prefetcher, JobOutcome& outcome) const
{
    if (prefetcher != nullptr && prefetcher->segmentsCutShort() > 0) {
        // A segment that broke off once the transcoder had begun it: the transcoder may carry
        // on without a word, but the lesson is not whole.
        outcome.cause = BatchCause::segmentsCutShort;
        return ConversionStatus::segmentsMissing;
    }
    // A sound stream gives corrupt packets where the playlist marks a discontinuity, in its video
    // and its audio at the most; a segment broken off gives them too. Of a playlist the transcoder
    // fetched alone the discontinuities are not known here, and its corrupt packets tell nothing.
    if (prefetcher != nullptr && parser.corruptPackets() > 2 * prefetcher->discontinuities()) {
        outcome.cause = BatchCause::inputCorrupt;
        outcome.reason.push_back(std::to_string(parser.corruptPackets()) + " corrupt input packets, "
            + std::to_string(prefetcher->discontinuities()) + " discontinuities in the playlist");
        return ConversionStatus::segmentsMissing;
    }
    const auto lesson = parser.inputSeconds();
    const auto output = parser.outputSeconds();
    const double margin = prefetcher != nullptr && prefetcher->targetDuration() ? prefetcher->targetDuration()->count()
                                                                                : defaultTargetSeconds;
    if (lesson && output && *output + margin < *lesson) {
        char text[96];
        std::snprintf(text, sizeof text, "the output lasts %.1f s of the lesson's %.1f s", *output, *lesson);
        outcome.cause = BatchCause::outputShort;
        outcome.reason.emplace_back(text);
        return ConversionStatus::segmentsMissing;
    }
    return ConversionStatus::completed;
}

std::string BatchConversion::lessonHeading(size_t index) const
{
    // Appended rather than "[" + …: GCC 12 takes the latter for an overlapping copy (-Wrestrict).
    std::string heading = "[";
    heading += std::to_string(index + 1) + "/" + std::to_string(jobs_.size()) + "] " + jobs_[index].link;
    return heading;
}

std::unique_ptr<hls::SegmentPrefetcher> BatchConversion::takeOver(size_t index) const
{
    if (!fetcher_)
        return nullptr;
    return hls::SegmentPrefetcher::takeOver(jobs_[index].link,
        {.parallel = settings_.parallelTransfers,
            .budget = settings_.prefetchBudget,
            .userAgent = userAgent_,
            .quality = settings_.quality,
            .note = [this, index](const std::string& note) { logNote(lessonHeading(index) + ": " + note); }},
        transfers_, fetcher_);
}

void BatchConversion::convert(size_t index, std::optional<size_t> next)
{
    if (cancel_.stop_requested() || result_.diskFull)
        return;
    const ConversionJob& job = jobs_[index];
    const LessonIdentity lesson = lessonIdentity(job.link, job.lessonId);
    if (completeAtStart_[index]) {
        // A file recorded before lessons were: the lesson that claims it first has it from now on.
        if (!named_[index].claimed)
            recordConversion(job.outputPath, lesson);
        observer_.onUpdate(index, {.status = ConversionStatus::alreadyComplete});
        log_->write({lessonHeading(index), "  output: " + job.outputPath, "  status: 已完成 (skipped)", ""});
        finish(index, {.status = ConversionStatus::alreadyComplete});
        return;
    }
    const std::string directory = job.outputPath.substr(0, job.outputPath.rfind('/') + 1);
    if (const auto shortage = room_.shortage(directory)) {
        stopForSpace(index, *shortage);
        return;
    }
    lessonStarted_ = std::chrono::steady_clock::now();
    JobOutcome outcome {.attempts = result_.outcomes[index].attempts + 1};
    tellProgress(index, 0);
    const auto tell = [&](const ConversionUpdate& update) {
        observer_.onUpdate(index, update);
        if (update.progress)
            tellProgress(index, std::strtod(update.progress->c_str(), nullptr) / 100);
    };
    TranscoderOutputParser parser(tell);
    std::vector<std::string> command;
    std::vector<std::string> lastLines; // the transcoder's, for the log
    bool putInPlace = false;
    const TemporaryOutput output = makeTemporaryOutput(job.outputPath);
    const std::string& temporary = output.path;
    // Only this file system's word, on a file of ours, is a full disk: never a server's.
    bool noRoom = temporary.empty() && errno == ENOSPC;
    if (temporary.empty()) {
        parser.finish(std::nullopt); // nowhere to write: as good as not started
        outcome.cause = BatchCause::noTemporaryFile;
    } else {
        running_.setOutput(temporary);
        // Ends with the lesson: its transfers and server go when the transcoder is done.
        const std::unique_ptr<hls::SegmentPrefetcher> prefetcher
            = prepared_ && prepared_->index == index ? std::move(prepared_->prefetcher) : takeOver(index);
        prepared_.reset();
        // Once this lesson's segments have all been started, the link has room for the next
        // one's playlist and segments. Ends (joined) before the prefetcher it waits on.
        std::jthread lookahead;
        if (prefetcher && next) {
            lookahead = std::jthread([this, &prefetcher, next = *next](std::stop_token stop) {
                if (prefetcher->waitUntilAllStarted(std::move(stop)))
                    prepared_ = Prepared {next, takeOver(next)};
            });
        }
        AudioFilter audio = AudioFilter::adtsToAsc;
        std::optional<int> exitStatus;
        bool silent = false;
        for (;;) {
            command = transcoderCommand(transcoder_, {prefetcher ? prefetcher->address() : job.link, temporary}, audio);
            // A transcoder that still gets its input, slowly (a limited rate, a slow line), is not
            // silent for want of an answer.
            std::uint64_t activity = 0;
            const auto busyMeanwhile = [&] {
                const std::uint64_t now = prefetcher ? prefetcher->activity() : 0;
                return std::exchange(activity, now) != now;
            };
            // A stop while the playlist was being fetched: the transcoder is not started at all.
            exitStatus = cancel_.stop_requested()
                ? std::nullopt
                : runCaptured(command, [&](std::string_view chunk) { parser.parseChunk(chunk); },
                    {.onChild =
                            [this](pid_t transcoder) {
                                running_.setProcess(transcoder);
                                // A stop that came after the check above but
                                // before this process could be signalled.
                                if (transcoder > 0 && cancel_.stop_requested())
                                    running_.terminate();
                            },
                        .silenceLimit = settings_.silenceLimit,
                        .onSilence = [&silent] { silent = true; },
                        .busyMeanwhile = busyMeanwhile,
                        .environment = prefetcher ? prefetcher->transcoderEnvironment() : std::vector<std::string> {}});
            if (audio == AudioFilter::none || !parser.audioFilterRefused() || silent || cancel_.stop_requested())
                break;
            // Audio the filter refuses (MP3): the lesson again, from its start, copied as it is;
            // the prefetcher fetches again what the first run read.
            logNote(lessonHeading(index) + ": the audio is not AAC: converted again without the AAC filter");
            audio = AudioFilter::none;
            parser = TranscoderOutputParser(tell);
        }
        parser.finish(exitStatus, fileSize(temporary).value_or(0) > 0);
        if (silent)
            outcome.cause = BatchCause::transcoderSilent;
        else if (!exitStatus && !cancel_.stop_requested())
            outcome.cause = BatchCause::transcoderNotStarted;
        ConversionStatus status = parser.status();
        // Complete by the transcoder's word; whole only as the checks find it.
        if (status == ConversionStatus::completed) {
            status = checked(parser, prefetcher.get(), outcome);
            if (status != ConversionStatus::completed)
                observer_.onUpdate(index, {.status = status});
        }
        // Unless a stop has removed it already, the file is kept or removed now, and recorded as
        // the lesson's, complete or not, once it is in place: a crash in between costs a
        // conversion, never a lesson recorded as complete that is not.
        if (running_.claimOutput(temporary)) {
            const bool converted = status == ConversionStatus::completed || status == ConversionStatus::segmentsMissing;
            // Only a complete conversion takes the place of a complete file.
            const bool keepEarlier = status == ConversionStatus::segmentsMissing && named_[index].completeHere;
            if (keepEarlier)
                outcome.cause = BatchCause::completeFileKept;
            putInPlace = converted && !keepEarlier && ::rename(temporary.c_str(), job.outputPath.c_str()) == 0;
            noRoom = noRoom || (converted && !keepEarlier && !putInPlace && errno == ENOSPC);
            if (!putInPlace)
                ::unlink(temporary.c_str());
            if (converted && !putInPlace && !keepEarlier) {
                status = ConversionStatus::failed;
                outcome.cause = BatchCause::notPutInPlace;
                observer_.onUpdate(index, {.status = status});
            }
            if (putInPlace) {
                room_.lessonWritten(fileSize(job.outputPath).value_or(0));
                named_[index].completeHere = status == ConversionStatus::completed;
                noRoom = noRoom
                    || (!recordConversion(job.outputPath, lesson, status == ConversionStatus::completed)
                        && errno == ENOSPC);
            }
        }
        if (cancel_.stop_requested() && !putInPlace) {
            status = ConversionStatus::stopped;
            outcome.cause = BatchCause::stopped;
            observer_.onUpdate(index, {.status = status});
        }
        outcome.status = status;
        if (prefetcher)
            outcome.fetched = prefetcher->fetched();
        // In the server's addresses, not the prefetcher's.
        for (const std::string& line : parser.reasonLines())
            outcome.reason.push_back(prefetcher ? prefetcher->withOriginalAddresses(line) : line);
        // What the transcoder heard only as "502 Bad Gateway".
        if (prefetcher && !outcome.complete()) {
            for (const std::string& failure : prefetcher->failures())
                outcome.reason.push_back("no answer for " + failure);
        }
        for (const std::string& line : parser.lastLines())
            lastLines.push_back(prefetcher ? prefetcher->withOriginalAddresses(line) : line);
        // Never without a reason: the transcoder's last words where none of its lines said why.
        if (outcome.reason.empty() && !outcome.complete() && !cancel_.stop_requested() && !lastLines.empty())
            outcome.reason.push_back(lastLines.back());
    }
    if (outcome.status == ConversionStatus::none)
        outcome.status = parser.status();
    // The file system is full: what follows would fail alike.
    noRoom = noRoom || parser.outOfSpace();
    if (noRoom && !outcome.complete())
        outcome.cause = BatchCause::diskFull;
    outcome.took
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lessonStarted_);
    outcome.retryFollows = !outcome.complete() && !cancel_.stop_requested() && outcome.attempts <= settings_.retries
        && mayPass(outcome.status, outcome.cause, outcome.reason);

    logLesson(index, outcome, command, lastLines);

    convertingTime_ += std::chrono::steady_clock::now() - lessonStarted_;
    ++converted_;
    finish(index, std::move(outcome));
    if (noRoom)
        stopForSpace(index, {directory, freeBytes(directory).value_or(0)});
}

void BatchConversion::stopForSpace(size_t index, const DiskFull& shortage)
{
    result_.diskFull = shortage;
    log_->write({lessonHeading(index),
        "  the disk is full: " + std::to_string(shortage.freeBytes >> 20) + " MiB free in " + shortage.directory
            + "; the batch ends here",
        ""});
}

void BatchConversion::logLesson(size_t index, const JobOutcome& outcome, const std::vector<std::string>& command,
    const std::vector<std::string>& transcoderLines)
{
    std::vector<std::string> lines {lessonHeading(index), "  output: " + jobs_[index].outputPath,
        "  command: " + commandText(command),
        "  status: " + std::string(statusText(outcome.status)) + " (attempt " + std::to_string(outcome.attempts)
            + (outcome.retryFollows ? ", to be tried again" : "") + ")",
        "  took: " + secondsText(outcome.took)};
    if (outcome.cause != BatchCause::none)
        lines.push_back("  cause: " + std::string(causeText(outcome.cause)));
    lines.emplace_back("  transcoder's last lines:");
    for (const std::string& line : transcoderLines)
        lines.push_back("    " + line);
    lines.emplace_back();
    log_->write(lines);
}

void BatchConversion::logNote(const std::string& note) const
{
    log_->write({"prefetcher: " + note, ""});
}

void BatchConversion::finish(size_t index, JobOutcome outcome)
{
    outcome.outputPath = jobs_[index].outputPath;
    outcome.nameClash = named_[index].clash;
    result_.outcomes[index] = std::move(outcome);
    observer_.onJobFinished(index, result_.outcomes[index]);
    tellProgress(index, 0);
}

void BatchConversion::tellProgress(size_t index, double lessonDone)
{
    const auto now = std::chrono::steady_clock::now();
    // Progress lines come several times a second; the batch's progress is told once a second.
    if (lessonDone > 0 && now - progressTold_ < std::chrono::seconds(1))
        return;
    progressTold_ = now;
    BatchProgress progress {
        .job = index, .elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_)};
    if (fetcher_) {
        progress.fetched = fetcher_->rate().total();
        progress.speed = fetcher_->rate().recent();
    }
    for (size_t i = 0; i < result_.outcomes.size(); ++i) {
        const JobOutcome& outcome = result_.outcomes[i];
        if (!outcome.included)
            continue;
        ++progress.lessons;
        if (i <= index)
            progress.lesson = progress.lessons;
        if (outcome.complete())
            ++progress.completed;
        else if (outcome.status != ConversionStatus::none)
            ++progress.failed;
    }
    // The time per lesson so far, once a lesson has ended or the current one is well under way.
    const double done = static_cast<double>(converted_) + (converted_ < toConvert_ ? lessonDone : 0);
    const auto spent
        = convertingTime_ + (converted_ < toConvert_ ? now - lessonStarted_ : std::chrono::steady_clock::duration {});
    if (done >= 0.05 && spent >= std::chrono::seconds(2)) {
        const double perLesson = std::chrono::duration<double>(spent).count() / done;
        progress.left = std::chrono::seconds(std::llround(perLesson * (static_cast<double>(toConvert_) - done)));
    }
    observer_.onProgress(progress);
}

size_t BatchResult::count(ConversionStatus status) const
{
    return static_cast<size_t>(std::ranges::count_if(
        outcomes, [&](const JobOutcome& outcome) { return outcome.included && outcome.status == status; }));
}

size_t BatchResult::notCompleted() const
{
    return static_cast<size_t>(std::ranges::count_if(
        outcomes, [](const JobOutcome& outcome) { return outcome.included && !outcome.complete(); }));
}

} // namespace mirevan::convert
