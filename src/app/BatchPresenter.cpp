/*
 * Turns the rows of the lesson list into a batch of conversions, runs it and reports on it in the
 * window. Both download commands end in `runBatch`, which checks what the batch needs, builds the
 * jobs, waits for the result and then tells the user. Its stop source lives on its own stack, and
 * the other handlers reach it through `stop_`. Each row gives one job, so the index that the
 * conversion's callbacks receive is the row number. The callbacks hand their changes to the window
 * thread, and the functions at the end compose the texts.
 */
#include "app/BatchPresenter.h"

#include "app/BatchTray.h"
#include "app/Dialogs.h"
#include "app/SettingsDialog.h"
#include "app/WindowToolkit.h"
#include "support/TextRules.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace mirevan::app {

namespace {

// The controls a batch disables, those that would change it: with the catalogue button and the
// grades too, since a fetch would empty the list while the conversion still reports to its rows
// by index. The list stays, to be read and scrolled; the download button stays: it stops the batch.
constexpr std::array<Control, 9> batchControls {Control::编辑框_下载路径, Control::按钮_路径, Control::按钮_获取,
    Control::单选框1, Control::单选框2, Control::单选框3, Control::单选框4, Control::单选框5, Control::单选框6};

// The end box names this many lessons that did not complete, then counts the rest.
constexpr size_t maxNamedLessons = 10;

// Follows links and accepts files and directories alike. Any failure of `stat` counts as absent, a
// path that may not be searched included.
bool exists(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0;
}

// The list holds a status as text, so the test compares with the same `statusText` that `onUpdate`
// wrote into the cell.
bool isCompleteStatus(const std::string& status)
{
    return status == convert::statusText(convert::ConversionStatus::completed)
        || status == convert::statusText(convert::ConversionStatus::alreadyComplete);
}

} // namespace

BatchPresenter::BatchPresenter(WindowToolkit& toolkit, support::TaskPool& pool, support::Waiter& waiter,
    const support::ShopProfile& shop, support::FilePlaces places, convert::InstallPrompts prompts, BatchTray& tray)
    : toolkit_(toolkit)
    , pool_(pool)
    , waiter_(waiter)
    , shop_(shop)
    , places_(std::move(places))
    , prompts_(std::move(prompts))
    , tray_(tray)
{ }

void BatchPresenter::onDownloadClicked()
{
    if (running()) {
        stopBatch();
        return;
    }
    runBatch([](int) { return convert::JobMode::resume; });
}

// `binary_search` needs the selected rows in ascending order. With rows 2 and 5 selected, those
// two are overwritten and the others get `leave`; they still become jobs, which keeps job index
// and row number equal.
void BatchPresenter::onRedownloadClicked()
{
    const std::vector<int> selected = toolkit_.selectedRows();
    if (running() || selected.empty())
        return;
    runBatch([&](int row) {
        return std::binary_search(selected.begin(), selected.end(), row) ? convert::JobMode::overwrite
                                                                         : convert::JobMode::leave;
    });
}

// `stop_` is null outside a batch, and the call then does nothing. Otherwise it just asks: the
// batch is over when `run` returns in `runBatch`.
void BatchPresenter::stopBatch()
{
    if (stop_ != nullptr)
        stop_->request_stop();
}

void BatchPresenter::stopForExit()
{
    // Set before the stop is requested, so that `runBatch` finds it when `run` returns and skips
    // the end box.
    exiting_ = true;
    stopBatch();
}

CloseAnswer BatchPresenter::askBeforeClose(bool trayOffered)
{
    std::string text = "正在下载";
    // Until the first progress report `lessons` is 0 and the position is left out. At lesson 3 of
    // 10 the text says 第3/10节 and that 7 lessons follow.
    if (progress_.lessons > 0) {
        text += "第" + std::to_string(progress_.lesson) + "/" + std::to_string(progress_.lessons) + "节";
        if (const std::string name = toolkit_.cell(static_cast<int>(progress_.job), LessonColumn::fileName);
            !name.empty())
            text += "：" + name;
        text += "，之后还有 " + std::to_string(progress_.lessons - progress_.lesson) + " 节";
    }
    text += "。\n退出会停止下载。";
    std::vector<std::string> buttons {"继续下载"};
    if (trayOffered)
        buttons.emplace_back("最小化到托盘");
    buttons.emplace_back("停止并退出(&Q)");
    const int pressed = toolkit_.choiceBox({.text = text,
        .icon = MessageBoxFlags::question,
        .buttons = buttons,
        .defaultButton = 0,
        .escapeButton = 0,
        .caption = "温馨提示："});
    // The quit button is last in either layout: index 1 without the tray button, 2 with it. Index
    // 1 therefore means the tray only if the tray was offered. Escape gives 0, which keeps the
    // download going.
    if (pressed == static_cast<int>(buttons.size()) - 1)
        return CloseAnswer::stopAndQuit;
    return trayOffered && pressed == 1 ? CloseAnswer::toTray : CloseAnswer::keepGoing;
}

std::vector<convert::ConversionJob> BatchPresenter::jobsOfRows(const std::string& directory,
    const convert::UserSettings& settings, const std::function<convert::JobMode(int)>& mode)
{
    // A grade's lessons from the catalogue in a folder of the grade's: lessons of other grades with
    // the same titles ("第1课") do not meet there.
    std::vector<convert::ConversionJob> jobs;
    for (int row = 0, rows = toolkit_.rowCount(); row < rows; ++row) {
        // The grade must be empty or start with a number, since `std::stoi` throws on other text.
        // An empty grade, or grade folders switched off, puts the lesson directly into
        // `directory`.
        const std::string grade = toolkit_.rowData(row, RowData::grade);
        const std::string_view folder
            = settings.gradeFolders && !grade.empty() ? convert::gradeFolderName(std::stoi(grade)) : "";
        jobs.push_back({toolkit_.cell(row, LessonColumn::link),
            convert::outputPath(folder.empty() ? directory : directory + "/" + std::string(folder),
                toolkit_.cell(row, LessonColumn::fileName), row + 1, settings.format),
            mode(row), toolkit_.rowData(row, RowData::lessonId)});
    }
    return jobs;
}

// `mode` is asked for each row twice, when the cells are cleared and when the jobs are made, so it
// must give the same answer both times. The checks that can refuse the batch all come before the
// controls are locked and `stop_` is set, so their early returns have nothing to undo.
void BatchPresenter::runBatch(const std::function<convert::JobMode(int row)>& mode)
{
    if (!convert::ensureTranscoder(shop_, places_.data, prompts_)) {
        toolkit_.messageBox("请先安装转码运行库！", MessageBoxFlags::warning);
        return;
    }
    // The link of the first row stands for the whole list: without one there is nothing to
    // convert.
    if (toolkit_.cell(0, LessonColumn::link).empty()) {
        toolkit_.messageBox("请先拖拽txt文本到列表框！", MessageBoxFlags::information, "格式：M3U8地址----文件名称");
        return;
    }
    // The rows of this batch start afresh; the others keep what they show.
    for (int row = 0, rows = toolkit_.rowCount(); row < rows; ++row) {
        if (mode(row) == convert::JobMode::leave)
            continue;
        for (const LessonColumn column : {LessonColumn::duration, LessonColumn::progress, LessonColumn::status})
            toolkit_.setCell(row, column, "");
        toolkit_.setCellToolTip(row, LessonColumn::status, "");
    }
    const std::string directory = downloadDirectory();
    if (!exists(directory)) {
        toolkit_.messageBox("当前下载路径不存在！", MessageBoxFlags::error);
        return;
    }
    // Once for the batch, rather than every lesson failing for the same reason.
    if (const auto problem = convert::outputDirectoryProblem(directory)) {
        toolkit_.messageBox("当前下载路径无法写入！" + *problem, MessageBoxFlags::error);
        return;
    }
    // Read once, so that the output paths, the caption and the notice at the end go by the same
    // choices even if the file changes during the batch.
    const convert::UserSettings chosen = convert::configuredUserSettings(places_.config);
    std::vector<convert::ConversionJob> jobs = jobsOfRows(directory, chosen, mode);
    for (const convert::ConversionJob& job : jobs) {
        // An output path "/v/a/x.mp4" gives the folder "/v/a". The download directory itself has
        // been checked above, which leaves the grade folders to be made and checked before any
        // lesson starts.
        const std::string folder = job.outputPath.substr(0, job.outputPath.rfind('/'));
        if (folder == directory)
            continue;
        support::createDirectories(folder, 0755);
        if (const auto problem = convert::outputDirectoryProblem(folder)) {
            toolkit_.messageBox("当前下载路径无法写入！" + *problem, MessageBoxFlags::error);
            return;
        }
    }
    // From here on the window is in its batch state, which is undone right after `run`. A return
    // added in between would leave the controls disabled and `stop_` pointing at a dead object.
    setBatchControls(BatchControlsMode::disabled);
    toolkit_.setText(Control::按钮_下载, "停止下载");
    std::stop_source stop;
    stop_ = &stop;
    // Otherwise `askBeforeClose` would describe the previous batch until the first report of this
    // one.
    progress_ = {};
    tray_.setBatchRunning(true);
    toolkit_.setText(Control::标签_设置, settingsSummary(chosen));
    convert::BatchSettings settings = convert::configuredBatchSettings(places_);
    settings.desktopWindow = toolkit_.portalWindowName();
    // Taken now because the jobs are moved into the conversion below.
    const size_t jobCount = jobs.size();
    const convert::BatchResult result
        = convert::BatchConversion(convert::transcoderPath(places_.data), std::move(jobs), *this, std::move(settings))
              .run(pool_, waiter_, stop.get_token());
    // `stop` dies with this function, so the pointer to it is cleared before anything else can use
    // it.
    stop_ = nullptr;
    tray_.setBatchRunning(false);
    toolkit_.setText(Control::标签_设置, "");
    toolkit_.setText(Control::按钮_下载, "下载课程");
    setBatchControls(BatchControlsMode::normal);
    // Closed with 停止并退出: the window is going, nobody reads a box.
    if (std::exchange(exiting_, false))
        return;
    toolkit_.setText(Control::标签1, batchCountsText(result));
    // Collected in row order, so that `names[i]` belongs to `outcomes[i]`.
    std::vector<std::string> names;
    for (int row = 0; row < static_cast<int>(jobCount); ++row)
        names.push_back(toolkit_.cell(row, LessonColumn::fileName));
    const std::string endText = batchEndText(result, names);
    const bool failed = anyFailed(result);
    // Told on the desktop too when the user is elsewhere: the end box waits unseen.
    if (chosen.notifyAtEnd && !toolkit_.isActive()) {
        // The first line becomes the title and the rest the body, without the log path. A first
        // line break is sure to exist, because `batchEndText` puts the counts on a second line.
        // With breaks at 21 and 80 the body starts at 22 and is 58 bytes long.
        const size_t firstEnd = endText.find('\n');
        const size_t logLine = endText.rfind("\n日志：");
        toolkit_.noticeOnDesktop(endText.substr(0, firstEnd),
            endText.substr(firstEnd + 1, logLine == std::string::npos ? std::string::npos : logLine - firstEnd - 1),
            failed);
    }
    std::vector<std::string> buttons {"确定"};
    if (!result.logPath.empty())
        buttons.emplace_back("打开日志");
    buttons.emplace_back("打开下载目录");
    const int pressed = toolkit_.choiceBox({.text = endText,
        .icon = failed ? MessageBoxFlags::warning : MessageBoxFlags::information,
        .buttons = buttons,
        .defaultButton = 0,
        .escapeButton = 0});
    // Compared by caption, since the index shifts: 打开下载目录 is button 1 without a log and 2 with
    // one.
    if (buttons[static_cast<size_t>(pressed)] == "打开日志")
        toolkit_.openLocalFile(result.logPath);
    else if (buttons[static_cast<size_t>(pressed)] == "打开下载目录")
        openDownloadDirectory();
}

// A row whose status is not a completed one ignores the double click. The path comes from
// `onJobFinished` and can carry a numbered name that differs from the file name cell.
void BatchPresenter::onRowDoubleClicked(int row)
{
    if (!isCompleteStatus(toolkit_.cell(row, LessonColumn::status)))
        return;
    // The file as the batch named it.
    const std::string file = toolkit_.rowData(row, RowData::writtenPath);
    if (!exists(file)) {
        toolkit_.messageBox("文件不存在：" + file, MessageBoxFlags::error);
        return;
    }
    if (!toolkit_.openLocalFile(file))
        toolkit_.messageBox("没有可以播放这个文件的程序：" + file, MessageBoxFlags::error);
}

void BatchPresenter::openDownloadDirectory()
{
    const std::string directory = downloadDirectory();
    if (!exists(directory)) {
        toolkit_.messageBox("当前下载路径不存在！", MessageBoxFlags::error);
        return;
    }
    toolkit_.openLocalFile(directory);
}

// Creates the directory as a side effect, but just for the default path. A path the user typed is
// returned as it is, and the callers report it when it does not exist.
std::string BatchPresenter::downloadDirectory() const
{
    const std::string directory = toolkit_.text(Control::编辑框_下载路径);
    // The default one (Mirevan/ among the user's videos when installed) is made at its first use.
    if (directory == places_.downloads)
        support::createDirectories(directory, 0755);
    return directory;
}

void BatchPresenter::setBatchControls(BatchControlsMode mode)
{
    for (const Control control : batchControls)
        toolkit_.setDisabled(control, mode == BatchControlsMode::disabled);
}

// An update carries the values that changed; an absent one leaves its cell alone. The lambda
// captures by reference, here and in the two callbacks below, so it relies on `onWindowThread`
// having run it before returning.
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

void BatchPresenter::onJobFinished(size_t index, const convert::JobOutcome& outcome)
{
    const int row = static_cast<int>(index);
    toolkit_.onWindowThread([&] {
        // `reasonText` is empty for a complete lesson, so success leaves no tooltip.
        toolkit_.setCellToolTip(row, LessonColumn::status, reasonText(outcome));
        toolkit_.setRowData(row, RowData::writtenPath, outcome.outputPath);
        toolkit_.scrollToRow(row);
    });
}

void BatchPresenter::onProgress(const convert::BatchProgress& progress)
{
    const std::string text = batchProgressText(progress);
    toolkit_.onWindowThread([&] {
        // Assigned inside the lambda, so that it changes on the window thread together with the
        // texts shown for it.
        progress_ = progress;
        toolkit_.setText(Control::标签1, text);
        tray_.setProgress(text);
    });
}

std::string batchCountsText(const convert::BatchResult& result)
{
    return "完成 " + std::to_string(result.count(convert::ConversionStatus::completed)) + " 节，跳过 "
        + std::to_string(result.count(convert::ConversionStatus::alreadyComplete)) + " 节（已完成），未完成 "
        + std::to_string(result.notCompleted()) + " 节";
}

// Lessons that were stopped or not reached are no failures: a batch the user stops ends with the
// information icon unless a lesson failed by itself.
bool anyFailed(const convert::BatchResult& result)
{
    return std::ranges::any_of(result.outcomes, [](const convert::JobOutcome& outcome) {
        return outcome.included && !outcome.complete() && outcome.status != convert::ConversionStatus::stopped
            && outcome.status != convert::ConversionStatus::none;
    });
}

std::string batchEndText(const convert::BatchResult& result, const std::vector<std::string>& names)
{
    const size_t notCompleted = result.notCompleted();
    // Completion is tested before the stop, so a stop that comes after the last lesson is done
    // still reads as a finished batch.
    std::string text = notCompleted == 0 ? "批量转码已完成！"
        : result.stopped                 ? "已停止：再次点击下载课程可继续"
                                         : "批量转码已结束";
    text += "\n" + batchCountsText(result);
    // The lessons that ended without their file, by name: those the batch did not reach after.
    size_t named = 0;
    size_t unnamed = 0;
    size_t notStarted = 0;
    // Lessons not started are sorted out first and take none of the ten named places. With 14
    // failed and 3 not started, ten are named, then come 等 4 节 and 另有 3 节未开始.
    for (size_t i = 0; i < result.outcomes.size(); ++i) {
        const convert::JobOutcome& outcome = result.outcomes[i];
        if (!outcome.included || outcome.complete())
            continue;
        if (outcome.status == convert::ConversionStatus::none) {
            ++notStarted;
        } else if (named == maxNamedLessons) {
            ++unnamed;
        } else {
            // `names` may be shorter than the outcomes; the lesson at index 2 is then called 第3节.
            text += "\n" + (i < names.size() ? names[i] : "第" + std::to_string(i + 1) + "节") + "（"
                + std::string(convert::statusText(outcome.status)) + "）";
            ++named;
        }
    }
    if (unnamed > 0)
        text += "\n等 " + std::to_string(unnamed) + " 节";
    if (notStarted > 0)
        text += "\n另有 " + std::to_string(notStarted) + " 节未开始";
    if (result.diskFull) {
        // The shift by 20 turns bytes into whole MiB, rounded down: 1572864 bytes show as 1 MiB.
        // When `neededBytes` is 0 the comparison is left out.
        text += "\n磁盘空间不足：" + result.diskFull->directory + "，剩余 "
            + std::to_string(result.diskFull->freeBytes >> 20) + " MiB";
        if (result.diskFull->neededBytes > 0)
            text += "，少于开始一节所需的 " + std::to_string(result.diskFull->neededBytes >> 20) + " MiB";
    }
    // A lesson whose name was another's went to a numbered name: where to look for it.
    const auto renamed = std::ranges::find_if(result.outcomes, [](const convert::JobOutcome& outcome) {
        return outcome.included && outcome.nameClash != convert::NameClash::none;
    });
    if (renamed != result.outcomes.end()) {
        const auto count = std::ranges::count_if(result.outcomes, [](const convert::JobOutcome& outcome) {
            return outcome.included && outcome.nameClash != convert::NameClash::none;
        });
        // The first such lesson serves as the example, shown without its folder. In a path without
        // a slash, `npos + 1` is 0 and the whole name stays.
        text += "\n" + std::to_string(count) + " 节课程的同名文件不是它们自己的，已另存为带编号的文件名（如 "
            + renamed->outputPath.substr(renamed->outputPath.rfind('/') + 1) + "）";
    }
    // `runBatch` searches for "\n日志：" to cut this line from the desktop notice, so the wording
    // must match there and the line has to stay last. The text for a log that could not be written
    // does not match and remains in the notice.
    if (!result.logPath.empty())
        text += "\n日志：" + result.logPath;
    else if (!result.logProblem.empty())
        text += "\n无法写入日志：" + result.logProblem;
    return text;
}

// Lesson 3 of 10 with two completed reads 第3/10节 完成2 失败0. Remaining time and speed follow when
// they are present.
std::string batchProgressText(const convert::BatchProgress& progress)
{
    std::string text = "第" + std::to_string(progress.lesson) + "/" + std::to_string(progress.lessons) + "节 完成"
        + std::to_string(progress.completed) + " 失败" + std::to_string(progress.failed);
    if (progress.left)
        text += " 剩余约" + support::clockText(*progress.left);
    if (progress.speed)
        text += " " + support::byteSizeText(*progress.speed) + "/s";
    return text;
}

std::string reasonText(const convert::JobOutcome& outcome)
{
    if (outcome.complete())
        return {};
    // The cause comes first, then one line for each detail. The test for empty text avoids a blank
    // first line when the cause has no text of its own.
    std::string text(convert::causeText(outcome.cause));
    for (const std::string& line : outcome.reason)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

} // namespace mirevan::app
