#include "convert/BatchConversion.h"

#include "convert/CommandRunner.h"
#include "convert/TranscoderProcess.h"
#include "support/RegexObject.h"
#include "support/TaskPool.h"
#include "support/WindowToolkit.h"

#include <sys/stat.h>

#include <array>

namespace {

constexpr std::array<const char*, 4> extensions {".MP4", ".FLV", ".MKV", ".TS"};

// The controls a batch disables: with the catalogue button too, since a fetch would empty the
// list while the conversion still addresses its rows by index.
constexpr std::array<Control, 6> batchControls {Control::组合框_选择输出格式, Control::编辑框_下载路径,
    Control::按钮_路径, Control::按钮_下载, Control::超级列表框_主页, Control::按钮_获取};

bool exists(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

BatchConversion::BatchConversion(WindowToolkit& toolkit, TaskPool& pool, std::string runDirectory, Downloader download)
    : toolkit_(toolkit)
    , pool_(pool)
    , runDirectory_(std::move(runDirectory))
    , download_(std::move(download))
{ }

void BatchConversion::onDownloadClicked()
{
    if (ensureTranscoder(toolkit_, runDirectory_, download_) != 1) {
        toolkit_.messageBox("请先安装转码运行库！", MessageBoxFlags::warning);
        return;
    }
    if (toolkit_.cell(0, 1).empty()) {
        toolkit_.messageBox("请先拖拽txt文本到列表框！", MessageBoxFlags::information, "格式：M3U8地址----文件名称");
        return;
    }
    clearColumn(3);
    clearColumn(4);
    clearColumn(5);
    if (!exists(toolkit_.text(Control::编辑框_下载路径))) {
        toolkit_.messageBox("当前下载路径不存在！", MessageBoxFlags::error);
        return;
    }
    const int format = toolkit_.selectedIndex(Control::组合框_选择输出格式);
    if (format < 0 || format >= static_cast<int>(extensions.size())) {
        toolkit_.messageBox("请选择输出格式！", MessageBoxFlags::warning);
        return;
    }
    outputExtension_ = extensions[static_cast<size_t>(format)];
    setBatchControls("禁止");
    pool_.run(
        toolkit_, [this](int taskNumber) { return convertRow(taskNumber); }, 1, toolkit_.rowCount());
    toolkit_.messageBox("批量转码已完成！", MessageBoxFlags::information);
    setBatchControls("正常");
}

int BatchConversion::convertRow(int taskNumber)
{
    const int row = taskNumber - 1;
    state_.currentRow = row;
    const std::string link = toolkit_.cell(row, 1);
    std::string output
        = toolkit_.text(Control::编辑框_下载路径) + "/" + sanitizeFileName(toolkit_.cell(row, 2)) + outputExtension_;
    // A relative path that began with "-" would read as an option.
    if (!output.starts_with('/'))
        output.insert(0, "./");

    const std::vector<std::string> command {transcoderPath(runDirectory_), "-threads", "0", "-i", link, "-c", "copy",
        "-y", "-bsf:a", "aac_adtstoasc", output};
    const auto status = runCaptured(
        command, [this](std::string_view chunk) { parseTranscoderChunk(toolkit_, state_, chunk); },
        setRunningTranscoder);
    finishConversion(toolkit_, state_, status);
    toolkit_.scrollToRow(row);
    pool_.taskDone();
    return 0;
}

void BatchConversion::clearColumn(int column)
{
    const int rows = toolkit_.rowCount();
    for (int row = 0; row < rows; ++row)
        toolkit_.setCell(row, column, "");
}

void BatchConversion::setBatchControls(std::string_view mode)
{
    if (mode != "禁止" && mode != "正常")
        return;
    for (const Control control : batchControls)
        toolkit_.setDisabled(control, mode == "禁止");
}
