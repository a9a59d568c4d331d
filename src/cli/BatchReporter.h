#pragma once

#include "cli/Wording.h"
#include "convert/BatchConversion.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace mirevan::cli {

// How the terminal front end writes what happens.
enum class OutputMode
{
    live, // a terminal: one line per lesson, redrawn in place while it converts
    lines, // a pipe or a file: one line per finished lesson
    json, // one JSON object per event
};

// Writes how a batch goes: the lessons' progress as it comes, then a summary. Events come from
// the batch's worker thread; every write holds one lock.
class BatchReporter final : public convert::ConversionObserver
{
public:
    // `columns`: the terminal's width, which a live line keeps within (0: unknown).
    BatchReporter(std::vector<std::string> names, std::ostream& out, OutputMode mode, Wording wording, int columns = 0);

    void onUpdate(size_t index, const convert::ConversionUpdate& update) override;
    void onJobFinished(size_t index, const convert::JobOutcome& outcome) override;
    void onProgress(const convert::BatchProgress& progress) override;
    // Only --json tells of it: the user sees the speed.
    void onTransfers(const hls::TransferChange& change) override;

    // Writes the summary of the batch: how many lessons were converted, were complete already,
    // had segments missing or failed, which did not complete and why, and where the log is. 0
    // when every lesson is complete, otherwise 1.
    int summarize(const convert::BatchResult& result);
    // The first two lines of the last summary: how the batch ended, and the counts.
    const std::array<std::string, 2>& headline() const { return headline_; }

private:
    struct Lesson
    {
        std::string name;
        std::string duration {};
        std::string progress {};
        bool started = false;
        std::chrono::steady_clock::time_point startedAt {};
    };

    void start(size_t index);
    std::string lessonLine(size_t index, std::string_view tail, bool redrawn) const;
    std::string progressTail(const Lesson& lesson) const;
    // "  120.5 MB  3.2 MB/s": what the batch fetched so far and its average speed.
    std::string fetchedText(std::uint64_t bytes, std::chrono::milliseconds took) const;

    std::mutex mutex_;
    std::array<std::string, 2> headline_ {};
    std::vector<Lesson> lessons_;
    convert::BatchProgress batch_ {}; // the last told
    std::ostream& out_;
    OutputMode mode_;
    Wording wording_;
    int columns_;
};

// The status as the user reads it: the window's word in Chinese, an English one otherwise.
std::string_view statusWord(convert::ConversionStatus status, Wording wording);

} // namespace mirevan::cli
