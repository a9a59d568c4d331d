/*
 * Reads what the transcoder prints and shows it in the duration, progress and status columns of
 * the lesson table. parseTranscoderChunk joins chunks into lines and hands them to readLine, which
 * recognises statuses, durations, progress and the closing summary. finishConversion reads a last
 * unterminated line and settles the status by the exit status. ConversionState carries the row,
 * the unfinished line and the missing-segment flag between calls; finishConversion clears the
 * latter two, so it must run before the state serves another conversion.
 */
#include "convert/TranscoderOutput.h"

#include "support/TextRules.h"
#include "support/WindowToolkit.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int durationColumn = 3;
constexpr int progressColumn = 4;
constexpr int statusColumn = 5;

// finishConversion compares the status cell with these texts, so the cell serves as state too: a
// changed wording must go through the constants.
constexpr std::string_view converting = "正在转码";
constexpr std::string_view completed = "转码完成";
constexpr std::string_view incomplete = "片段缺失";
constexpr std::string_view failed = "转码失败";

struct StatusMarker
{
    std::string_view marker;
    std::string_view status;
};

// First match wins. Name resolution and 404 are recognised in this platform's wording too.
constexpr std::array<StatusMarker, 9> statusMarkers {{
    {"Server returned 401 Unauthorized (authorization failed)", "授权失败"},
    {"The name does not resolve for the supplied parameters", "数据无效"},
    {"Failed to resolve hostname", "数据无效"},
    {"Name or service not known", "数据无效"},
    {"Temporary failure in name resolution", "数据无效"},
    {"Invalid data found when processing input", "数据无效"},
    {"HTTP error 404 Not Found", "数据无效"},
    {"Server returned 404 Not Found", "数据无效"},
    {"No such file or directory", "地址错误"},
}};

// Must name the error statuses of statusMarkers: one left out here would be replaced by the
// general failure in finishConversion.
bool isErrorStatus(std::string_view status)
{
    return status == "授权失败" || status == "数据无效" || status == "地址错误";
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

std::optional<std::string_view> statusOf(std::string_view line)
{
    if (isBanner(line))
        return converting;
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

void readLine(WindowToolkit& toolkit, ConversionState& state, std::string_view line)
{
    const int row = state.currentRow;
    // A status line is used for nothing else. Later lines may replace the status, so a closing
    // summary can still overwrite an error shown earlier.
    if (const auto status = statusOf(line)) {
        toolkit.setCell(row, statusColumn, std::string(*status));
        return;
    }
    if (line.find("Failed to open segment") != std::string_view::npos)
        state.segmentMissing = true;

    if (line.find("Duration") != std::string_view::npos) {
        // "Duration: 00:10:00.00, start: 0.0" gives "00:10:00.00"; without a comma the rest of the
        // line is taken.
        std::string duration = textBetween(line, "Duration: ", ",");
        if (duration.empty())
            duration = textAfterLast(line, "Duration: ");
        if (duration.empty())
            return;
        state.durationText = duration;
        toolkit.setCell(row, durationColumn, duration);
    }

    if (line.find("frame=") != std::string_view::npos && !textBetween(line, "time=", "bitrate").empty()) {
        const std::string time = textBetween(line, "time=", " bitrate=");
        const std::string duration = toolkit.cell(row, durationColumn);
        // A duration of N/A (a live stream), none or zero gives no percentage.
        if (isTimeText(duration) && secondsOf(duration) > 0)
            toolkit.setCell(row, progressColumn, progressPercent(duration, time));
    }

    // The closing summary, with a part such as "other streams:0kB global headers:0kB".
    if (line.find("other streams:") != std::string_view::npos
        && !textBetween(line, "other streams:", "global").empty()) {
        toolkit.setCell(row, progressColumn, "100%");
        // A run that skipped a segment has holes: it is not reported as complete.
        toolkit.setCell(row, statusColumn, std::string(state.segmentMissing ? incomplete : completed));
        state.durationText.clear();
    }
}

} // namespace

std::string textBetween(std::string_view text, std::string_view left, std::string_view right)
{
    const size_t start = text.find(left);
    if (start == std::string_view::npos)
        return {};
    const size_t from = start + left.size();
    const size_t end = text.find(right, from);
    if (end == std::string_view::npos)
        return {};
    return std::string(text.substr(from, end - from));
}

std::string textBefore(std::string_view text, std::string_view marker)
{
    const size_t at = text.find(marker);
    return at == std::string_view::npos ? std::string() : std::string(text.substr(0, at));
}

std::string textAfterLast(std::string_view text, std::string_view marker)
{
    const size_t at = text.rfind(marker);
    return at == std::string_view::npos ? std::string() : std::string(text.substr(at + marker.size()));
}

// One minute of three gives 33.333, scaled to 3333.33, cut to 3333 and shown as 33.33%; two
// minutes give 6666.67, rounded up to 6667, so 66.67%. The tiny addend lifts a value that binary
// arithmetic left just under a half. The caller must rule out a zero duration, as readLine does.
std::string progressPercent(std::string_view duration, std::string_view time)
{
    const double percent = secondsOf(time) / secondsOf(duration) * 100;
    // Two decimals, halves away from zero.
    const double scaled = percent * 100 + 1e-12;
    double whole = std::trunc(scaled);
    if (scaled - whole >= 0.5)
        whole += 1;
    return formatNumber(whole / 100) + "%";
}

void parseTranscoderChunk(WindowToolkit& toolkit, ConversionState& state, std::string_view chunk)
{
    // Whole lines only: progress lines end with "\r", the others with "\n".
    state.unfinishedLine += chunk;
    // Either character ends a line, so "\r\n" yields an extra empty one, in which readLine finds
    // nothing. The views point into unfinishedLine, hence the erase after the loop; the tail waits
    // for the next chunk.
    size_t start = 0;
    for (size_t end; (end = state.unfinishedLine.find_first_of("\r\n", start)) != std::string::npos; start = end + 1)
        readLine(toolkit, state, std::string_view(state.unfinishedLine).substr(start, end - start));
    state.unfinishedLine.erase(0, start);
}

void finishConversion(WindowToolkit& toolkit, ConversionState& state, std::optional<int> exitStatus)
{
    // Read before segmentMissing is cleared: a summary without a line end still needs the flag to
    // choose between complete and incomplete.
    if (!state.unfinishedLine.empty())
        readLine(toolkit, state, state.unfinishedLine);
    state.unfinishedLine.clear();
    state.segmentMissing = false;

    const std::string status = toolkit.cell(state.currentRow, statusColumn);
    // A specific error stays whatever the exit status, as it says more than the general failure.
    if (isErrorStatus(status))
        return;
    // Exit status 0 is not enough: a run that printed its banner but no summary still has the
    // converting status here and becomes failed.
    const bool finished = status == completed || status == incomplete;
    // Stopped by a signal, ffmpeg still completes a shorter file and prints its summary: the
    // exit status is what tells.
    if (!exitStatus || *exitStatus != 0 || !finished)
        toolkit.setCell(state.currentRow, statusColumn, std::string(failed));
}
