#include "convert/TranscoderOutputParser.h"

#include "convert/FailureReason.h"
#include "support/TextRules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace mirevan::convert {

using support::textAfterLast;
using support::textBetween;

namespace {

struct StatusMarker
{
    std::string_view marker;
    ConversionStatus status;
};

// First match wins. Name resolution and 404 are recognised in this platform's wording too.
constexpr std::array<StatusMarker, 9> statusMarkers {{
    {"Server returned 401 Unauthorized (authorization failed)", ConversionStatus::unauthorized},
    {"The name does not resolve for the supplied parameters", ConversionStatus::invalidData},
    {"Failed to resolve hostname", ConversionStatus::invalidData},
    {"Name or service not known", ConversionStatus::invalidData},
    {"Temporary failure in name resolution", ConversionStatus::invalidData},
    {"Invalid data found when processing input", ConversionStatus::invalidData},
    {"HTTP error 404 Not Found", ConversionStatus::invalidData},
    {"Server returned 404 Not Found", ConversionStatus::invalidData},
    {"No such file or directory", ConversionStatus::badAddress},
}};

// How ffmpeg's own lines about writing its output begin (fftools prints them without a
// component); on a full disk it still exits with 0.
constexpr std::array<std::string_view, 4> writeErrorStarts {
    "Error writing trailer of ",
    "Error closing file ",
    "av_interleaved_write_frame(): ",
    "Could not write header for output file ",
};
// The output muxers' own lines about a failed write.
constexpr std::array<std::string_view, 4> outputMuxers {"[mp4]", "[mov]", "[matroska]", "[flv]"};

// Lines ffmpeg prints are short; an unterminated one beyond this is kept only at its end.
constexpr size_t longestLine = 64 * 1024;

// Appends `line` to `lines`, keeping the last `most` of them; a repeat of the last is not kept.
void keepLast(std::vector<std::string>& lines, std::string line, size_t most)
{
    if (line.empty() || (!lines.empty() && lines.back() == line))
        return;
    if (lines.size() == most)
        lines.erase(lines.begin());
    lines.push_back(std::move(line));
}

bool isErrorStatus(ConversionStatus status)
{
    return status == ConversionStatus::unauthorized || status == ConversionStatus::invalidData
        || status == ConversionStatus::badAddress;
}

// "Copyright (c) 2000-" + a year + " the FFmpeg developers": every build's banner.
bool isBanner(std::string_view line)
{
    constexpr std::string_view start = "Copyright (c) 2000-";
    constexpr std::string_view end = " the FFmpeg developers";
    for (size_t at = line.find(start); at != std::string_view::npos; at = line.find(start, at + 1)) {
        const std::string_view rest = line.substr(at + start.size());
        if (rest.size() >= 4 + end.size() && rest.substr(0, 4).find_first_not_of("0123456789") == std::string_view::npos
            && rest.substr(4, end.size()) == end)
            return true;
    }
    return false;
}

std::optional<ConversionStatus> statusOf(std::string_view line)
{
    if (isBanner(line))
        return ConversionStatus::converting;
    for (const StatusMarker& marker : statusMarkers) {
        if (line.find(marker.marker) != std::string_view::npos)
            return marker.status;
    }
    return std::nullopt;
}

// HH:MM:SS.cc, the transcoder's form of a time.
bool isTimeText(std::string_view text)
{
    if (text.size() != 11 || text[2] != ':' || text[5] != ':' || text[8] != '.')
        return false;
    for (const size_t at : {0, 1, 3, 4, 6, 7, 9, 10}) {
        if (text[at] < '0' || text[at] > '9')
            return false;
    }
    return true;
}

double secondsOf(std::string_view time)
{
    const auto field = [&](size_t at) {
        if (at >= time.size())
            return 0.0;
        const std::string piece(time.substr(at, 2));
        return std::strtod(piece.c_str(), nullptr); // a field that is no number counts as 0
    };
    return field(0) * 3600 + field(3) * 60 + field(6) + field(9) / 100;
}

} // namespace

TranscoderOutputParser::TranscoderOutputParser(Listener listener)
    : listener_(std::move(listener))
{ }

void TranscoderOutputParser::tell(const ConversionUpdate& update)
{
    if (update.status)
        status_ = *update.status;
    listener_(update);
}

void TranscoderOutputParser::readLine(std::string_view line)
{
    if (line.find("time=") == std::string_view::npos)
        keepLast(lastLines_, tidyReasonLine(line.substr(0, 1024)), 8);
    if (isReasonLine(line))
        keepLast(reasonLines_, tidyReasonLine(line.substr(0, 1024)), 3);
    if (const auto status = statusOf(line)) {
        tell({.status = *status});
        return;
    }
    if (line.find("Failed to open segment") != std::string_view::npos)
        segmentMissing_ = true;
    if (line.find("corrupt input packet") != std::string_view::npos)
        ++corruptPackets_;
    // libavcodec's words for a codec a bitstream filter does not take.
    if (line.find("is not supported by the bitstream filter 'aac_adtstoasc'") != std::string_view::npos)
        audioFilterRefused_ = true;
    if (isOutputWriteError(line)) {
        // Whatever the summary says afterwards, the file is broken.
        writeFailed_ = true;
        outOfSpace_ = outOfSpace_ || line.find("No space left on device") != std::string_view::npos;
        tell({.status = ConversionStatus::failed});
        return;
    }

    ConversionUpdate update;
    if (line.find("Duration") != std::string_view::npos) {
        std::string duration = textBetween(line, "Duration: ", ",");
        if (duration.empty())
            duration = textAfterLast(line, "Duration: ");
        if (duration.empty())
            return;
        durationText_ = duration;
        shownDuration_ = duration;
        if (isTimeText(duration))
            inputSeconds_ = secondsOf(duration);
        update.duration = std::move(duration);
    }

    if (const std::string time = textBetween(line, "time=", " bitrate="); isTimeText(time))
        outputSeconds_ = secondsOf(time);
    if (line.find("frame=") != std::string_view::npos && !textBetween(line, "time=", "bitrate").empty()) {
        const std::string time = textBetween(line, "time=", " bitrate=");
        // A duration of N/A (a live stream), none or zero gives no percentage.
        if (isTimeText(shownDuration_) && secondsOf(shownDuration_) > 0)
            update.progress = progressPercent(shownDuration_, time);
    }

    if (line.find("other streams:") != std::string_view::npos
        && !textBetween(line, "other streams:", "global").empty()) {
        // A file that could not be written is no result, whatever the summary says; a run that
        // skipped a segment has holes: it is not reported as complete.
        if (writeFailed_) {
            update.status = ConversionStatus::failed;
        } else {
            update.progress = "100%";
            update.status = segmentMissing_ ? ConversionStatus::segmentsMissing : ConversionStatus::completed;
        }
        durationText_.clear();
    }

    if (update.duration || update.progress || update.status)
        tell(update);
}

void TranscoderOutputParser::parseChunk(std::string_view chunk)
{
    // Whole lines only: progress lines end with "\r", the others with "\n". Only the new bytes
    // are searched for line ends, so a long line costs its length once.
    size_t searchFrom = unfinishedLine_.size();
    unfinishedLine_ += chunk;
    size_t start = 0;
    for (size_t end; (end = unfinishedLine_.find_first_of("\r\n", searchFrom)) != std::string::npos;) {
        readLine(std::string_view(unfinishedLine_).substr(start, end - start));
        start = end + 1;
        searchFrom = start;
    }
    unfinishedLine_.erase(0, start);
    // A line that long is none of ffmpeg's: its end is kept, where anything useful would be.
    if (unfinishedLine_.size() > longestLine)
        unfinishedLine_.erase(0, unfinishedLine_.size() - longestLine);
}

void TranscoderOutputParser::finish(std::optional<int> exitStatus, bool madeOutput)
{
    if (!unfinishedLine_.empty())
        readLine(unfinishedLine_);
    unfinishedLine_.clear();
    segmentMissing_ = false;
    writeFailed_ = false;

    if (isErrorStatus(status_))
        return;
    const bool finished = status_ == ConversionStatus::completed || status_ == ConversionStatus::segmentsMissing;
    // Stopped by a signal, ffmpeg still completes a shorter file and prints its summary: the
    // exit status is what tells, and a run that wrote nothing has converted nothing.
    if (!exitStatus || *exitStatus != 0 || !finished || !madeOutput)
        tell({.status = ConversionStatus::failed});
}

bool isOutputWriteError(std::string_view line)
{
    const std::string tidy = tidyReasonLine(line);
    const std::string_view text = tidy;
    if (std::ranges::any_of(writeErrorStarts, [&](std::string_view start) { return text.starts_with(start); }))
        return true;
    return std::ranges::any_of(outputMuxers, [&](std::string_view muxer) { return text.starts_with(muxer); })
        && (text.find("Error writing") != std::string_view::npos
            || text.find("No space left on device") != std::string_view::npos);
}

std::string progressPercent(std::string_view duration, std::string_view time)
{
    const double percent = secondsOf(time) / secondsOf(duration) * 100;
    // Two decimals, halves away from zero.
    const double scaled = percent * 100 + 1e-12;
    double whole = std::trunc(scaled);
    if (scaled - whole >= 0.5)
        whole += 1;
    return support::formatNumber(whole / 100) + "%";
}

} // namespace mirevan::convert
