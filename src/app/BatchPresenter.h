#pragma once

#include "app/Controls.h"
#include "convert/BatchConversion.h"
#include "convert/TranscoderInstaller.h"
#include "support/FilePlaces.h"

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace mirevan::support {
class TaskPool;
class Waiter;
} // namespace mirevan::support

namespace mirevan::app {

class BatchTray;
class WindowToolkit;

// What the user chose when closing the window during a batch.
enum class CloseAnswer
{
    keepGoing, // 继续下载: the close is forgotten
    toTray, // 最小化到托盘: the window hides, the batch goes on
    stopAndQuit, // 停止并退出
};

// Whether the controls that could disturb a batch take input.
enum class BatchControlsMode
{
    disabled, // "禁止"
    normal, // "正常"
};

// The download button: converts every row of the lesson list, one after another, into a video
// file in the download directory, while the window stays responsive. Each row shows what its
// conversion reports: duration, progress and status, and why when it did not complete. During a
// batch the button stops it.
class BatchPresenter final : public convert::ConversionObserver
{
public:
    BatchPresenter(WindowToolkit& toolkit, support::TaskPool& pool, support::Waiter& waiter,
        const support::ShopProfile& shop, support::FilePlaces places, convert::InstallPrompts prompts, BatchTray& tray);

    // The click handler, on the window's thread: starts a batch over every row, skipping the
    // lessons an earlier run completed, and returns when it is done; during a batch it stops it.
    void onDownloadClicked();
    // The row menu's "重新下载": converts the selected rows again, whatever is there.
    void onRedownloadClicked();
    // A double-click on a row: a completed lesson's file opens in the system's player.
    void onRowDoubleClicked(int row);
    // The row menu's "打开下载目录".
    void openDownloadDirectory();
    // Stops the batch in progress, if any: its transcoder ends and its temporary file goes
    // before this returns.
    void stopBatch();
    // Stops the batch for the program's end: no end box follows.
    void stopForExit();
    bool running() const { return stop_ != nullptr; }
    // Asks, on the window's thread, whether a close during the batch stops it; `trayOffered`
    // adds the choice to hide the window in the tray.
    CloseAnswer askBeforeClose(bool trayOffered);

    void setBatchControls(BatchControlsMode mode);

    // From the worker that converts row `index`.
    void onUpdate(size_t index, const convert::ConversionUpdate& update) override;
    void onJobFinished(size_t index, const convert::JobOutcome& outcome) override;
    void onProgress(const convert::BatchProgress& progress) override;

private:
    // The download box's directory; the default one is made when it is missing.
    std::string downloadDirectory() const;
    // Runs a batch over the rows, each as `mode` says; the checks of the download button first.
    void runBatch(const std::function<convert::JobMode(int row)>& mode);
    // The rows as a batch's jobs, their files in `directory` as `settings` say.
    std::vector<convert::ConversionJob> jobsOfRows(const std::string& directory, const convert::UserSettings& settings,
        const std::function<convert::JobMode(int)>& mode);

    WindowToolkit& toolkit_;
    support::TaskPool& pool_;
    support::Waiter& waiter_;
    const support::ShopProfile& shop_;
    support::FilePlaces places_;
    convert::InstallPrompts prompts_;
    BatchTray& tray_;
    std::stop_source* stop_ = nullptr; // the batch's in progress
    bool exiting_ = false;
    convert::BatchProgress progress_ {}; // the batch's last, on the window's thread
};

// "完成 2 节，跳过 0 节（已完成），未完成 5 节": the status line after a batch.
std::string batchCountsText(const convert::BatchResult& result);
// Whether a lesson of the batch failed, rather than being stopped or not reached.
bool anyFailed(const convert::BatchResult& result);
// The end box's text: "批量转码已完成！" when every lesson of the batch is complete, "已停止：…"
// when the user stopped it, otherwise "批量转码已结束"; then the counts, the lessons that did not
// complete by `names` (the jobs' file names) and their statuses, and the log.
std::string batchEndText(const convert::BatchResult& result, const std::vector<std::string>& names);
// 标签1 during a batch: "第3/47节 完成2 失败0 剩余约12:30".
std::string batchProgressText(const convert::BatchProgress& progress);
// A row's status tooltip: the batch's cause and the transcoder's last lines, one per line.
std::string reasonText(const convert::JobOutcome& outcome);

} // namespace mirevan::app
