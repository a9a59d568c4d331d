#include "app/BatchPresenter.h"

#include "app/Dialogs.h"
#include "app/WindowToolkit.h"

#include <sys/stat.h>

#include <array>

namespace mirevan::app {

namespace {

// The controls a batch disables: with the catalogue button too, since a fetch would empty the
// list while the conversion still reports to its rows by index.
constexpr std::array<Control, 6> batchControls {Control::组合框_选择输出格式, Control::编辑框_下载路径,
    Control::按钮_路径, Control::按钮_下载, Control::超级列表框_主页, Control::按钮_获取};

bool exists(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

BatchPresenter::BatchPresenter(WindowToolkit& toolkit, support::TaskPool& pool, support::Waiter& waiter,
    const support::ShopProfile& shop, std::string runDirectory, convert::InstallPrompts prompts)
    : toolkit_(toolkit)
    , pool_(pool)
    , waiter_(waiter)
    , shop_(shop)
    , runDirectory_(std::move(runDirectory))
    , prompts_(std::move(prompts))
{ }

void BatchPresenter::onDownloadClicked()
{
    if (!convert::ensureTranscoder(shop_, runDirectory_, prompts_)) {
        toolkit_.messageBox("请先安装转码运行库！", MessageBoxFlags::warning);
        return;
    }
    if (toolkit_.cell(0, LessonColumn::link).empty()) {
        toolkit_.messageBox("请先拖拽txt文本到列表框！", MessageBoxFlags::information, "格式：M3U8地址----文件名称");
        return;
    }
    clearColumn(LessonColumn::duration);
    clearColumn(LessonColumn::progress);
    clearColumn(LessonColumn::status);
    const std::string directory = toolkit_.text(Control::编辑框_下载路径);
    if (!exists(directory)) {
        toolkit_.messageBox("当前下载路径不存在！", MessageBoxFlags::error);
        return;
    }
    // Once for the batch, rather than every lesson failing for the same reason.
    if (const auto problem = convert::outputDirectoryProblem(directory)) {
        toolkit_.messageBox("当前下载路径无法写入！" + *problem, MessageBoxFlags::error);
        return;
    }
    const auto format = convert::outputFormatAt(toolkit_.selectedIndex(Control::组合框_选择输出格式));
    if (!format) {
        toolkit_.messageBox("请选择输出格式！", MessageBoxFlags::warning);
        return;
    }
    setBatchControls(BatchControlsMode::disabled);
    std::vector<convert::ConversionJob> jobs;
    for (int row = 0, rows = toolkit_.rowCount(); row < rows; ++row) {
        jobs.push_back({toolkit_.cell(row, LessonColumn::link),
            convert::outputPath(directory, toolkit_.cell(row, LessonColumn::fileName), row + 1, *format)});
    }
    convert::BatchConversion(convert::transcoderPath(runDirectory_), std::move(jobs), *this,
        {.parallelTransfers = convert::configuredParallelTransfers(runDirectory_),
            .prefetchBudget = convert::configuredPrefetchBudget(runDirectory_)})
        .run(pool_, waiter_);
    toolkit_.messageBox("批量转码已完成！", MessageBoxFlags::information);
    setBatchControls(BatchControlsMode::normal);
}

void BatchPresenter::clearColumn(LessonColumn column)
{
    const int rows = toolkit_.rowCount();
    for (int row = 0; row < rows; ++row)
        toolkit_.setCell(row, column, "");
}

void BatchPresenter::setBatchControls(BatchControlsMode mode)
{
    for (const Control control : batchControls)
        toolkit_.setDisabled(control, mode == BatchControlsMode::disabled);
}

void BatchPresenter::onUpdate(size_t index, const convert::ConversionUpdate& update)
{
    const int row = static_cast<int>(index);
    toolkit_.onWindowThread([&] {
        if (update.duration)
            toolkit_.setCell(row, LessonColumn::duration, *update.duration);
        if (update.progress)
            toolkit_.setCell(row, LessonColumn::progress, *update.progress);
        if (update.status)
            toolkit_.setCell(row, LessonColumn::status, std::string(convert::statusText(*update.status)));
    });
}

void BatchPresenter::onJobFinished(size_t index, convert::ConversionStatus)
{
    toolkit_.scrollToRow(static_cast<int>(index));
}

} // namespace mirevan::app
