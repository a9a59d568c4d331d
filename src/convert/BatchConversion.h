#pragma once

#include "convert/TranscoderInstaller.h"
#include "convert/TranscoderOutput.h"

#include <string>
#include <string_view>

class TaskPool;
class WindowToolkit;

// The download button: converts every row of the lesson list, one after another, into a video
// file in the download directory by running the transcoder, while the window stays responsive.
class BatchConversion
{
public:
    BatchConversion(WindowToolkit& toolkit, TaskPool& pool, std::string runDirectory, Downloader download);

    // The click handler, on the window's thread; returns when the batch is done.
    void onDownloadClicked();
    // The pool task for row `taskNumber` - 1, on a worker thread.
    int convertRow(int taskNumber);
    void clearColumn(int column);
    // "禁止" disables the batch's controls, "正常" enables them again.
    void setBatchControls(std::string_view mode);

private:
    WindowToolkit& toolkit_;
    TaskPool& pool_;
    std::string runDirectory_;
    Downloader download_;
    ConversionState state_;
    std::string outputExtension_;
};
