#pragma once

#include <optional>
#include <string>
#include <string_view>

class WindowToolkit;

// The conversion in progress: which row of the lesson list it shows its state in, and what the
// transcoder's output has told so far. One conversion runs at a time.
struct ConversionState
{
    int currentRow = 0;
    std::string durationText; // the last duration found; emptied when a run completes
    std::string unfinishedLine; // output after the last line end, waiting for the rest of its line
    bool segmentMissing = false; // the run skipped a segment it could not fetch
};

// Reads a chunk of the transcoder's console output and shows in the current row what its
// complete lines say: the status (column 5), the duration (column 3) and the progress (column 4).
void parseTranscoderChunk(WindowToolkit& toolkit, ConversionState& state, std::string_view chunk);

// Ends a run: reads its last, unterminated line, and lets the exit status decide what the row
// shows at the end. A run that failed never stays at "正在转码" or empty; nullopt: the
// transcoder could not be started.
void finishConversion(WindowToolkit& toolkit, ConversionState& state, std::optional<int> exitStatus);

// The text between the first `left` and the first `right` after it; empty when either is
// missing or they touch.
std::string textBetween(std::string_view text, std::string_view left, std::string_view right);
// The text before the first `marker`; empty when it is missing or at the start.
std::string textBefore(std::string_view text, std::string_view marker);
// The text after the last `marker`; empty when it is missing.
std::string textAfterLast(std::string_view text, std::string_view marker);
// `time` as a percentage of `duration` (both HH:MM:SS.cc), rounded to two decimals: "45.6%".
std::string progressPercent(std::string_view duration, std::string_view time);
