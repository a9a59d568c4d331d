#pragma once

#include "app/Controls.h"
#include "convert/BatchConversion.h"
#include "convert/TranscoderInstaller.h"

#include <string>

namespace mirevan::support {
class TaskPool;
class Waiter;
} // namespace mirevan::support

namespace mirevan::app {

class WindowToolkit;

// Whether the controls that could disturb a batch take input.
enum class BatchControlsMode
{
    disabled, // "禁止"
    normal, // "正常"
};

// The download button: converts every row of the lesson list, one after another, into a video
// file in the download directory, while the window stays responsive. Each row shows what its
// conversion reports: duration, progress and status.
class BatchPresenter final : public convert::ConversionObserver
{
public:
    BatchPresenter(WindowToolkit& toolkit, support::TaskPool& pool, support::Waiter& waiter,
        const support::ShopProfile& shop, std::string runDirectory, convert::InstallPrompts prompts);

    // The click handler, on the window's thread; returns when the batch is done.
    void onDownloadClicked();
    void clearColumn(LessonColumn column);
    void setBatchControls(BatchControlsMode mode);

    // From the worker that converts row `index`.
    void onUpdate(size_t index, const convert::ConversionUpdate& update) override;
    void onJobFinished(size_t index, convert::ConversionStatus status) override;

private:
    WindowToolkit& toolkit_;
    support::TaskPool& pool_;
    support::Waiter& waiter_;
    const support::ShopProfile& shop_;
    std::string runDirectory_;
    convert::InstallPrompts prompts_;
};

} // namespace mirevan::app
