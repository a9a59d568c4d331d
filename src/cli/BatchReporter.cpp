/*
 * Turns the events of a batch conversion into output in one of three forms: a terminal line
 * redrawn in place, one plain line per finished lesson, or JSON objects. What an update or a batch
 * total brings is stored first, and a lesson's line is then built from what is stored. A lesson is
 * known by its index in the names given at construction, and readers see that index plus one. The
 * callbacks and the summary take the same mutex before they touch the stored state or write. The
 * summary comes last, and its two headline strings stay readable after it.
 */
#include "cli/BatchReporter.h"

#include "cli/JsonLine.h"
#include "cli/TerminalText.h"
#include "convert/ConversionStatus.h"
#include "support/TextEncoding.h"
#include "support/TextRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

namespace mirevan::cli {

using convert::ConversionStatus;
namespace {

// Bytes per second over `took`; none over less than a second, which says little.
std::optional<double> averageSpeed(std::uint64_t bytes, std::chrono::milliseconds took)
{
    // The limit also keeps a zero duration out of the division below.
    if (took < std::chrono::seconds(1))
        return std::nullopt;
    // The factor 1000 turns milliseconds into seconds: 3,000,000 bytes in 1,500 ms give 2,000,000
    // bytes per second. The multiplication is done on a double, so a large byte count cannot
    // overflow an integer.
    return static_cast<double>(bytes) * 1000 / static_cast<double>(took.count());
}

// The "status" field of a lesson-finished event. These words do not depend on the user's language,
// so a program can compare them; statusWord gives the text for people. The switch has no default,
// which lets a compiler warn about an enumerator without a case.
std::string_view statusCode(ConversionStatus status)
{
    switch (status) {
    case ConversionStatus::none:
        return "none";
    case ConversionStatus::converting:
        return "converting";
    case ConversionStatus::completed:
        return "completed";
    case ConversionStatus::segmentsMissing:
        return "segments-missing";
    case ConversionStatus::failed:
        return "failed";
    case ConversionStatus::unauthorized:
        return "unauthorized";
    case ConversionStatus::invalidData:
        return "invalid-data";
    case ConversionStatus::badAddress:
        return "bad-address";
    case ConversionStatus::alreadyComplete:
        return "already-complete";
    case ConversionStatus::stopped:
        return "stopped";
    }
    return "none";
}

// The "cause" field of a lesson-finished event. `none` gives an empty string, but onJobFinished
// tests for it first and leaves the field out.
std::string_view causeCode(convert::BatchCause cause)
{
    using convert::BatchCause;
    switch (cause) {
    case BatchCause::none:
        break;
    case BatchCause::stopped:
        return "stopped";
    case BatchCause::transcoderSilent:
        return "transcoder-silent";
    case BatchCause::transcoderNotStarted:
        return "transcoder-not-started";
    case BatchCause::noTemporaryFile:
        return "no-temporary-file";
    case BatchCause::notPutInPlace:
        return "not-put-in-place";
    case BatchCause::segmentsCutShort:
        return "segments-cut-short";
    case BatchCause::completeFileKept:
        return "complete-file-kept";
    case BatchCause::diskFull:
        return "disk-full";
    case BatchCause::inputCorrupt:
        return "input-corrupt";
    case BatchCause::outputShort:
        return "output-short";
    }
    return "";
}

// The "nameTaken" value, used when a lesson finishes and again in the summary's list of renamed
// lessons. Both places test for `none` before they call this.
std::string_view clashCode(convert::NameClash clash)
{
    switch (clash) {
    case convert::NameClash::none:
        break;
    case convert::NameClash::anotherLesson:
        return "another-lesson";
    case convert::NameClash::notOurs:
        return "not-ours";
    }
    return "";
}

// The name of the file at `path`.
std::string_view fileName(std::string_view path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name. In
    // "out/a.mp4" the slash is at 3 and the name starts at 4.
    return path.substr(path.rfind('/') + 1);
}

// The batch's own cause in the user's language.
std::string_view causeWords(convert::BatchCause cause, Wording wording)
{
    using convert::BatchCause;
    // Only the English words are kept here. In English `none` gives an empty string, and summarize
    // then prints no cause line.
    if (wording.language() == Language::chinese)
        return convert::causeText(cause);
    switch (cause) {
    case BatchCause::none:
        break;
    case BatchCause::stopped:
        return "stopped by the user";
    case BatchCause::transcoderSilent:
        return "the transcoder printed nothing for too long and was ended";
    case BatchCause::transcoderNotStarted:
        return "the transcoder could not be started";
    case BatchCause::noTemporaryFile:
        return "no file could be made in the output directory";
    case BatchCause::notPutInPlace:
        return "the converted file could not be put in the output directory";
    case BatchCause::segmentsCutShort:
        return "a segment broke off during its transfer";
    case BatchCause::completeFileKept:
        return "not converted whole; the complete file of an earlier run is kept";
    case BatchCause::diskFull:
        return "the disk is full";
    case BatchCause::inputCorrupt:
        return "the transcoder found corrupt input";
    case BatchCause::outputShort:
        return "the output is shorter than the lesson";
    }
    return "";
}

// "HH:MM:SS.cc" in seconds.
std::optional<double> seconds(const std::string& clock)
{
    int hours = 0;
    int minutes = 0;
    double rest = 0;
    // All three parts must be read. A lesson whose duration is not known yet has an empty string,
    // which gives nullopt, and progressTail then shows no speed. "00:20:30.50" gives 20 * 60 +
    // 30.5 = 1230.5.
    if (std::sscanf(clock.c_str(), "%d:%d:%lf", &hours, &minutes, &rest) != 3)
        return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + rest;
}

// Columns a character takes on a terminal: two for the wide East Asian ones.
int columnsOf(char32_t c)
{
    // The ranges are Unicode code points, both ends included. U+8BFE (课) lies between U+2E80 and
    // U+A4CF and takes two columns; a Latin letter or "…" is in no range and takes one. fitToWidth
    // relies on that one column for "…".
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3)
        || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
        || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

// Calls `each` with every character of the UTF-8 text, its bytes and its columns.
template<typename Each>
void forEachCharacter(std::string_view text, Each each)
{
    for (size_t at = 0; at < text.size();) {
        const auto [character, length] = support::decodeUtf8(text, at);
        // At least one byte is taken even if the decoder reports a length of zero; otherwise the
        // loop would stay at the same position for ever.
        const size_t bytes = std::max<size_t>(length, 1);
        // The callback ends the walk by returning false, which is how fitToWidth stops at the
        // first character that has no room.
        if (!each(text.substr(at, bytes), columnsOf(character)))
            return;
        at += bytes;
    }
}

// Sums the columns, not the bytes or characters: "第1课" is seven bytes and three characters but 2 +
// 1 + 2 = 5 columns.
int displayWidth(std::string_view text)
{
    int width = 0;
    forEachCharacter(text, [&](std::string_view, int columns) {
        width += columns;
        return true;
    });
    return width;
}

// The text cut to `columns`, "…" where it was cut.
std::string fitToWidth(std::string_view text, int columns)
{
    if (displayWidth(text) <= columns)
        return std::string(text);
    std::string fitted;
    int width = 0;
    forEachCharacter(text, [&](std::string_view character, int characterColumns) {
        // One column is held back for the "…". "第12课" is 6 columns wide; cut to 5, it takes 第, 1
        // and 2 for 4 columns, refuses 课 because 4 + 2 > 4, and becomes "第12…", exactly 5.
        if (width + characterColumns > columns - 1)
            return false;
        fitted += character;
        width += characterColumns;
        return true;
    });
    // With a width of one the "…" stands alone. With zero or less nothing fits, not even that, and
    // the result is empty; lessonLine can ask for such a width when the rest of the line fills the
    // terminal.
    return columns >= 1 ? fitted + "…" : fitted;
}

} // namespace

// In English `none` has no word, so summarize writes "not started" for it itself instead of
// calling this.
std::string_view statusWord(ConversionStatus status, Wording wording)
{
    if (wording.language() == Language::chinese)
        return convert::statusText(status);
    switch (status) {
    case ConversionStatus::none:
        return "";
    case ConversionStatus::converting:
        return "converting";
    case ConversionStatus::completed:
        return "completed";
    case ConversionStatus::segmentsMissing:
        return "segments missing";
    case ConversionStatus::failed:
        return "failed";
    case ConversionStatus::unauthorized:
        return "not authorized";
    case ConversionStatus::invalidData:
        return "invalid data";
    case ConversionStatus::badAddress:
        return "bad address";
    case ConversionStatus::alreadyComplete:
        return "already complete";
    case ConversionStatus::stopped:
        return "stopped";
    }
    return "";
}

// Fixes the lesson list for the reporter's life: an index in a callback or in the batch result
// means the name at that index here, so the names must be in the order of the jobs. The stream is
// kept by reference and has to outlive the reporter.
BatchReporter::BatchReporter(
    std::vector<std::string> names, std::ostream& out, OutputMode mode, Wording wording, int columns)
    : out_(out)
    , mode_(mode)
    , wording_(wording)
    , columns_(columns)
{
    for (std::string& name : names)
        lessons_.push_back({.name = std::move(name)});
}

// Marks a lesson as begun, once per attempt. The caller must hold `mutex_` and have checked the
// index; taking the lock here would lock a std::mutex twice on one thread. Both onUpdate and
// onJobFinished call it, so a lesson that ends without a single update still gets its
// lesson-started event before the lesson-finished one.
void BatchReporter::start(size_t index)
{
    Lesson& lesson = lessons_[index];
    if (lesson.started)
        return;
    lesson.started = true;
    // The steady clock is not moved by changes of the system time, which would spoil the elapsed
    // time in progressTail.
    lesson.startedAt = std::chrono::steady_clock::now();
    if (mode_ == OutputMode::json)
        writeJsonLine(out_, {{"event", "lesson-started"}, {"serial", index + 1}, {"name", lesson.name}});
}

// Merges an update into the stored lesson, then writes it. An update may carry a duration, a
// progress text, both or neither, and what it lacks keeps its stored value. In `lines` mode
// nothing is written until the lesson finishes.
void BatchReporter::onUpdate(size_t index, const convert::ConversionUpdate& update)
{
    std::lock_guard lock(mutex_);
    if (index >= lessons_.size())
        return;
    start(index);
    Lesson& lesson = lessons_[index];
    if (update.duration)
        lesson.duration = *update.duration;
    // The transcoder's time may pass the playlist's duration by a frame: never past 100 %.
    const double percent = update.progress ? std::min(100.0, std::strtod(update.progress->c_str(), nullptr)) : 0;
    // The text is kept as it came below 100, so "45.6%" stays "45.6%", while "100.3%" is stored as
    // "100%". strtod stops at the percent sign, so the sign does no harm to the number.
    if (update.progress)
        lesson.progress = percent < 100 ? *update.progress : "100%";
    switch (mode_) {
    case OutputMode::json:
        if (update.duration)
            writeJsonLine(out_, {{"event", "duration"}, {"serial", index + 1}, {"duration", *update.duration}});
        // "bytes" is what the whole batch had fetched when onProgress last told of it, not what
        // this lesson fetched.
        if (update.progress) {
            writeJsonLine(
                out_, {{"event", "progress"}, {"serial", index + 1}, {"percent", percent}, {"bytes", batch_.fetched}});
        }
        break;
    case OutputMode::live:
        // The carriage return goes back to the first column and the escape sequence clears the
        // line, as the new text may be shorter than the old. No newline follows, so the next
        // update overwrites this one, and the flush is needed to make it appear.
        out_ << "\r\x1b[K" << lessonLine(index, progressTail(lesson), true) << std::flush;
        break;
    case OutputMode::lines:
        break;
    }
}

void BatchReporter::onTransfers(const hls::TransferChange& change)
{
    // `mode_` is set at construction and not changed, so it can be read without the lock.
    if (mode_ != OutputMode::json)
        return;
    // The words are picked by the numeric value of the reason, so their order has to be that of
    // the TransferChange::Reason enumerators. A new enumerator needs a word here too, or the index
    // runs past the array.
    static constexpr std::array reasons {"more", "fewer", "refused"};
    Json event {{"event", "transfers"}, {"host", change.host}, {"count", change.to}, {"was", change.from},
        {"reason", reasons[static_cast<size_t>(change.reason)]}};
    // A refusal carries the status it came with; the other reasons carry the throughput, rounded
    // to a whole number. An event therefore has one of the two fields, not both.
    if (change.reason != hls::TransferChange::Reason::refused)
        event["throughput"] = std::lround(change.throughput);
    else
        event["status"] = change.status;
    std::lock_guard lock(mutex_);
    writeJsonLine(out_, event);
}

// Writes the end of one attempt, which is the lesson's last only when `retryFollows` is false. A
// lesson that is tried again therefore has several finished lines or events, told apart in JSON by
// "attempt".
void BatchReporter::onJobFinished(size_t index, const convert::JobOutcome& outcome)
{
    std::lock_guard lock(mutex_);
    if (index >= lessons_.size())
        return;
    start(index);
    const std::string_view word = statusWord(outcome.status, wording_);
    const std::string tail = outcome.retryFollows
        ? std::string(word) + std::string(wording_("，稍后重试", ", to be tried again"))
        : std::string(word);
    switch (mode_) {
    // The braces give `event` a scope of its own; without them the later case labels would jump
    // past its initialization, which C++ forbids. The optional fields are added only when they
    // have something to say, so a reader must allow for their absence.
    case OutputMode::json: {
        Json event {{"event", "lesson-finished"}, {"serial", index + 1}, {"status", statusCode(outcome.status)},
            {"statusText", convert::statusText(outcome.status)}, {"attempt", outcome.attempts},
            {"retryFollows", outcome.retryFollows}, {"reason", outcome.reason}, {"bytes", outcome.fetched}};
        if (outcome.cause != convert::BatchCause::none)
            event["cause"] = causeCode(outcome.cause);
        if (!outcome.outputPath.empty())
            event["file"] = outcome.outputPath;
        if (outcome.nameClash != convert::NameClash::none)
            event["nameTaken"] = clashCode(outcome.nameClash);
        writeJsonLine(out_, event);
        break;
    }
    case OutputMode::live:
        // Replaces the redrawn line with the final one and ends it with a newline, so the next
        // lesson draws on a fresh line. The name is not shortened here, since this line will not
        // be redrawn.
        out_ << "\r\x1b[K" << lessonLine(index, tail, false) << '\n' << std::flush;
        break;
    case OutputMode::lines:
        out_ << lessonLine(index, tail, false) << '\n' << std::flush;
        break;
    }
    // Its next attempt starts afresh, with a speed and time left of its own.
    if (outcome.retryFollows) {
        // Clearing `started` makes the next callback go through start() again, which takes a new
        // start time and, in JSON, writes another lesson-started event. The duration is kept.
        lessons_[index].started = false;
        lessons_[index].progress.clear();
    }
}

// Only stores the totals; they show when the next lesson update is written.
void BatchReporter::onProgress(const convert::BatchProgress& progress)
{
    std::lock_guard lock(mutex_);
    batch_ = progress;
}

std::string BatchReporter::fetchedText(std::uint64_t bytes, std::chrono::milliseconds took) const
{
    // Nothing fetched gives no text at all. Otherwise the text brings its own two leading spaces,
    // so it can be appended to a tail as it is.
    if (bytes == 0)
        return {};
    std::string text = "  " + support::byteSizeText(static_cast<double>(bytes));
    if (const auto speed = averageSpeed(bytes, took))
        text += "  " + support::byteSizeText(*speed) + "/s";
    return text;
}

// "[2/12] 名称  00:00:03.00  <tail>". A line that will be redrawn stays within the terminal's
// width, the name shortened: a wrapped line could not be redrawn in place.
std::string BatchReporter::lessonLine(size_t index, std::string_view tail, bool redrawn) const
{
    const Lesson& lesson = lessons_[index];
    const std::string serial = "[" + std::to_string(index + 1) + "/" + std::to_string(lessons_.size()) + "] ";
    std::string rest;
    if (!lesson.duration.empty())
        rest += "  " + lesson.duration;
    if (!tail.empty())
        rest += "  " + std::string(tail);
    // Control characters are dealt with before the width is measured, so the text measured is the
    // text printed.
    const std::string name = printable(lesson.name);
    if (!redrawn || columns_ <= 0)
        return serial + name + rest;
    // One column stays free so the cursor does not reach the edge. With 80 columns, "[2/12] " of 7
    // and a rest of 20, the name gets 80 - 1 - 7 - 20 = 52. Only the name gives way: the serial
    // and the rest are printed whole.
    const int room = columns_ - 1 - displayWidth(serial) - displayWidth(rest);
    return serial + fitToWidth(name, room) + rest;
}

// "45.6%  2.1x  ETA 0:42": the speed as seconds of video per second, once it can be told.
std::string BatchReporter::progressTail(const Lesson& lesson) const
{
    std::string tail = lesson.progress;
    const auto duration = seconds(lesson.duration);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - lesson.startedAt).count();
    // Seconds of video converted so far: 25% of a 1,200-second lesson is 300. An unknown duration
    // or an empty progress text gives 0.
    const double done = duration ? *duration * std::strtod(lesson.progress.c_str(), nullptr) / 100 : 0;
    // A positive `done` keeps the speed from being zero, by which the remaining time is divided,
    // and the half second avoids wild figures at the start. With 300 seconds done in 100 the speed
    // is 3.0x, and the 900 left take 300 seconds more.
    if (done > 0 && elapsed > 0.5) {
        const double speed = done / elapsed;
        char text[64];
        std::snprintf(text, sizeof text, "  %.1fx  ", speed);
        tail += text;
        tail += wording_("剩余 ", "ETA ");
        tail += support::clockText(std::chrono::seconds(std::lround((*duration - done) / speed)));
    }
    return tail + fetchedText(batch_.fetched, batch_.elapsed);
}

// Call it after the batch has ended. It sorts the outcomes, stores the headline, then writes
// either one JSON summary or the text, and the exit status is the same for both.
int BatchReporter::summarize(const convert::BatchResult& result)
{
    std::lock_guard lock(mutex_);
    const auto count = [&](ConversionStatus status) { return result.count(status); };
    const size_t converted = count(ConversionStatus::completed);
    const size_t skipped = count(ConversionStatus::alreadyComplete);
    const size_t segmentsMissing = count(ConversionStatus::segmentsMissing);
    const size_t stoppedLessons = count(ConversionStatus::stopped);
    std::vector<size_t> unfinished;
    size_t notStarted = 0;
    // Bounded by both vectors, because each index is used for the outcome and for the lesson's
    // name.
    for (size_t i = 0; i < result.outcomes.size() && i < lessons_.size(); ++i) {
        const convert::JobOutcome& outcome = result.outcomes[i];
        // Jobs not included in the batch are left out, so they count neither as unfinished nor as
        // not started.
        if (!outcome.included || outcome.complete())
            continue;
        unfinished.push_back(i);
        if (outcome.status == ConversionStatus::none)
            ++notStarted;
    }
    // Failed is what remains of the unfinished: of 5, with 1 missing segments, 1 stopped and 2 not
    // started, 1 failed. The values are unsigned, so this relies on each lesson subtracted here
    // being in `unfinished` too.
    const size_t failed = unfinished.size() - segmentsMissing - stoppedLessons - notStarted;

    std::string counts = wording_.language() == Language::chinese
        ? "转换 " + std::to_string(converted) + "，已完成跳过 " + std::to_string(skipped) + "，片段缺失 "
            + std::to_string(segmentsMissing) + "，失败 " + std::to_string(failed)
        : std::to_string(converted) + " converted, " + std::to_string(skipped) + " already complete, "
            + std::to_string(segmentsMissing) + " with segments missing, " + std::to_string(failed) + " failed";
    if (stoppedLessons > 0)
        counts += std::string(wording_("，已停止 ", ", stopped ")) + std::to_string(stoppedLessons);
    if (notStarted > 0)
        counts += std::string(wording_("，未开始 ", ", not started ")) + std::to_string(notStarted);
    // Stored in every mode, before the JSON branch returns, since headline() is read after a JSON
    // run as well.
    headline_ = {std::string(unfinished.empty() ? wording_("批量转码已完成！", "Every lesson is converted.")
                                                : wording_("批量转码已结束", "The batch has ended.")),
        counts};

    if (mode_ == OutputMode::json) {
        Json names = Json::array();
        for (const size_t i : unfinished)
            names.push_back(lessons_[i].name);
        // Names and paths go into the JSON as they are; `printable` is for text shown on a
        // terminal. "seconds" is a fraction, so 1,500 ms become 1.5.
        Json summary {{"event", "summary"}, {"completed", converted}, {"alreadyComplete", skipped},
            {"segmentsMissing", segmentsMissing}, {"failed", failed}, {"stopped", stoppedLessons},
            {"notStarted", notStarted}, {"interrupted", result.stopped}, {"unfinished", names}, {"log", result.logPath},
            {"bytes", result.fetched}, {"seconds", static_cast<double>(result.took.count()) / 1000}};
        if (!result.logProblem.empty())
            summary["logProblem"] = result.logProblem;
        if (result.diskFull) {
            summary["diskFull"]
                = {{"directory", result.diskFull->directory}, {"freeBytes", result.diskFull->freeBytes}};
            if (result.diskFull->neededBytes > 0)
                summary["diskFull"]["neededBytes"] = result.diskFull->neededBytes;
        }
        // The array is written even when it is empty, unlike "logProblem" and "diskFull", which
        // appear only when they apply.
        Json renamed = Json::array();
        for (size_t i = 0; i < result.outcomes.size() && i < lessons_.size(); ++i) {
            const convert::JobOutcome& outcome = result.outcomes[i];
            if (outcome.included && outcome.nameClash != convert::NameClash::none)
                renamed.push_back(
                    {{"serial", i + 1}, {"file", outcome.outputPath}, {"nameTaken", clashCode(outcome.nameClash)}});
        }
        summary["renamed"] = std::move(renamed);
        writeJsonLine(out_, summary);
        return unfinished.empty() ? 0 : 1;
    }
    out_ << headline_[0] << '\n' << headline_[1] << '\n';
    if (result.fetched > 0) {
        out_ << wording_("已下载 ", "Fetched ") << support::byteSizeText(static_cast<double>(result.fetched));
        if (const auto speed = averageSpeed(result.fetched, result.took))
            out_ << wording_("，平均 ", ", ") << support::byteSizeText(*speed) << wording_("/s", "/s on average");
        out_ << '\n';
    }
    if (result.diskFull) {
        // A write that failed for want of space, or the check before a lesson: a small disk
        // that is not full.
        const convert::DiskFull& room = *result.diskFull;
        const auto size = [](std::uint64_t bytes) { return support::byteSizeText(static_cast<double>(bytes)); };
        // The two languages order the words differently, so some pieces are empty in one of them:
        // English puts " free" after the size, Chinese puts its word before it.
        out_ << wording_("磁盘空间不足：", room.neededBytes > 0 ? "Not enough disk space: " : "The disk is full: ")
             << printable(room.directory) << wording_("，剩余 ", ", ") << size(room.freeBytes) << wording_("", " free");
        if (room.neededBytes > 0) {
            out_ << wording_("，少于开始一节所需的 ", ", less than the ") << size(room.neededBytes)
                 << wording_("", " a lesson needs to start");
        }
        out_ << '\n';
    }
    // A lesson is never taken for another, nor put in the place of a file not its own: it went to
    // a numbered name, which the user looks for.
    bool renamedTold = false;
    for (size_t i = 0; i < result.outcomes.size() && i < lessons_.size(); ++i) {
        const convert::JobOutcome& outcome = result.outcomes[i];
        // Without an output path there is no file name to tell the user.
        if (!outcome.included || outcome.nameClash == convert::NameClash::none || outcome.outputPath.empty())
            continue;
        // std::exchange returns the old value, so the heading is printed once, before the first
        // renamed lesson, and not at all when there is none.
        if (!std::exchange(renamedTold, true))
            out_ << wording_("以下课程另存为带编号的文件名：", "Saved under a numbered name:") << '\n';
        out_ << "  [" << i + 1 << "] " << printable(lessons_[i].name) << "  " << printable(fileName(outcome.outputPath))
             << "  "
             << (outcome.nameClash == convert::NameClash::anotherLesson
                        ? wording_("（同名文件属于另一节课程）", "(a file of that name is another lesson's)")
                        : wording_("（同名文件不是本程序转换的，已保留）",
                            "(a file of that name was not made by Mirevan; it is kept)"))
             << '\n';
    }
    if (result.stopped)
        out_ << wording_("已中断，以下课程未完成：", "Interrupted. Not completed:") << '\n';
    else if (!unfinished.empty())
        out_ << wording_("未完成：", "Not completed:") << '\n';
    // Each entry is the lesson with its status, then, further indented, the batch's own cause and
    // the reason lines, as far as there are any.
    for (const size_t i : unfinished) {
        const convert::JobOutcome& outcome = result.outcomes[i];
        const std::string_view word = outcome.status == ConversionStatus::none ? wording_("未开始", "not started")
                                                                               : statusWord(outcome.status, wording_);
        out_ << "  [" << i + 1 << "] " << printable(lessons_[i].name) << "  " << word << '\n';
        if (const std::string_view cause = causeWords(outcome.cause, wording_); !cause.empty())
            out_ << "      " << cause << '\n';
        for (const std::string& line : outcome.reason)
            out_ << "      " << printable(line) << '\n';
    }
    // A problem with the log is told only when there is no path to show.
    if (!result.logPath.empty())
        out_ << wording_("日志：", "Log: ") << printable(result.logPath) << '\n';
    else if (!result.logProblem.empty())
        out_ << wording_("无法写入日志：", "No log: ") << printable(result.logProblem) << '\n';
    out_ << std::flush;
    return unfinished.empty() ? 0 : 1;
}

} // namespace mirevan::cli
