#include "convert/BatchConversion.h"

#include "convert/CommandRunner.h"
#include "convert/TranscoderProcess.h"
#include "support/TaskPool.h"
#include "support/TextRules.h"

#include <array>

namespace mirevan::convert {

namespace {

constexpr std::array<std::string_view, 4> extensions {".MP4", ".FLV", ".MKV", ".TS"};

} // namespace

std::optional<OutputFormat> outputFormatAt(int index)
{
    if (index < 0 || index >= static_cast<int>(extensions.size()))
        return std::nullopt;
    return static_cast<OutputFormat>(index);
}

std::string_view extensionOf(OutputFormat format)
{
    return extensions.at(static_cast<size_t>(format));
}

std::string outputPath(std::string_view directory, std::string_view name, OutputFormat format)
{
    std::string path
        = std::string(directory) + "/" + support::sanitizeFileName(name) + std::string(extensionOf(format));
    if (!path.starts_with('/'))
        path.insert(0, "./");
    return path;
}

std::vector<std::string> transcoderCommand(const std::string& transcoder, const ConversionJob& job)
{
    return {transcoder, "-threads", "0", "-i", job.link, "-c", "copy", "-y", "-bsf:a", "aac_adtstoasc", job.outputPath};
}

BatchConversion::BatchConversion(std::string transcoder, std::vector<ConversionJob> jobs, ConversionObserver& observer)
    : transcoder_(std::move(transcoder))
    , jobs_(std::move(jobs))
    , observer_(observer)
{ }

std::vector<ConversionStatus> BatchConversion::run(
    support::TaskPool& pool, support::Waiter& waiter, std::stop_token cancel)
{
    statuses_.assign(jobs_.size(), ConversionStatus::none);
    if (cancel.stop_requested())
        return statuses_;
    cancel_ = cancel;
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
    TranscoderOutputParser parser([&](const ConversionUpdate& update) { observer_.onUpdate(index, update); });
    const auto exitStatus = runCaptured(
        transcoderCommand(transcoder_, jobs_[index]), [&](std::string_view chunk) { parser.parseChunk(chunk); },
        setRunningTranscoder);
    parser.finish(exitStatus);
    statuses_[index] = parser.status();
    observer_.onJobFinished(index, parser.status());
    return 0;
}

} // namespace mirevan::convert
