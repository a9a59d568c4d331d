#pragma once

#include "convert/ConversionStatus.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::convert {

// What a line of the transcoder's output changes in its lesson's row; a field not given stays.
struct ConversionUpdate
{
    std::optional<std::string> duration {}; // HH:MM:SS.cc, as the transcoder prints it
    std::optional<std::string> progress {}; // "45.6%"
    std::optional<ConversionStatus> status {};
};

// Reads one transcoder run's console output, chunk by chunk, and tells what its complete lines
// say about the lesson: its duration, its progress in percent and its status. The end of the run
// decides: one that failed never stays at "正在转码" or without a status.
class TranscoderOutputParser
{
public:
    using Listener = std::function<void(const ConversionUpdate& update)>;

    // `listener` hears every update, on the thread that feeds the parser.
    explicit TranscoderOutputParser(Listener listener);

    // A chunk as it came: progress lines end with "\r", the others with "\n"; the part after the
    // last line end waits for the rest of its line (its last 64 KiB, for a line that long).
    void parseChunk(std::string_view chunk);
    // Ends the run: reads its last, unterminated line and lets the exit status decide the final
    // status; nullopt: the transcoder could not be started. `madeOutput`: the run left a
    // non-empty output file.
    void finish(std::optional<int> exitStatus, bool madeOutput = true);

    ConversionStatus status() const { return status_; }
    // The last duration found; emptied when the run completes.
    const std::string& durationText() const { return durationText_; }
    // The last lines that told of a failure (at most three, tidied: see isReasonLine), oldest
    // first.
    const std::vector<std::string>& reasonLines() const { return reasonLines_; }
    // The last lines the transcoder printed but for its progress (at most eight), oldest first.
    const std::vector<std::string>& lastLines() const { return lastLines_; }
    // The input's duration as the transcoder read it, and how far its output got (the last
    // "time="): once it has said so.
    std::optional<double> inputSeconds() const { return inputSeconds_; }
    std::optional<double> outputSeconds() const { return outputSeconds_; }
    // The input packets the transcoder reported corrupt: a segment broken off, or what a sound
    // stream gives at a discontinuity.
    size_t corruptPackets() const { return corruptPackets_; }
    // The last run reported an output write that failed for want of space.
    bool outOfSpace() const { return outOfSpace_; }
    // The run ended at its start because the ADTS-to-ASC filter refused the audio (not AAC).
    bool audioFilterRefused() const { return audioFilterRefused_; }

private:
    void readLine(std::string_view line);
    void tell(const ConversionUpdate& update);

    Listener listener_;
    ConversionStatus status_ = ConversionStatus::none;
    std::string shownDuration_; // what the row shows as the duration
    std::string durationText_;
    std::string unfinishedLine_;
    std::vector<std::string> reasonLines_;
    std::vector<std::string> lastLines_;
    bool segmentMissing_ = false; // the run skipped a segment it could not fetch
    bool writeFailed_ = false; // the output could not be written
    bool outOfSpace_ = false;
    bool audioFilterRefused_ = false;
    std::optional<double> inputSeconds_ {};
    std::optional<double> outputSeconds_ {};
    size_t corruptPackets_ = 0;
};

// Whether `line` is the transcoder's own report of a failed write of its output file (never a
// server's words that it passes on).
bool isOutputWriteError(std::string_view line);

// `time` as a percentage of `duration` (both HH:MM:SS.cc), rounded to two decimals: "45.6%".
std::string progressPercent(std::string_view duration, std::string_view time);

} // namespace mirevan::convert
