/*
 * Runs the download on a worker thread while the dialog's event loop keeps the calling thread
 * going. Progress reaches the dialog as queued calls, since widgets may be touched only on their
 * own thread, and a cancel travels back through an atomic flag. The worker refers to locals of
 * this function, so it is joined before they go.
 */
#include "app/DownloadDialog.h"

#include "web/FileDownload.h"

#include <QProgressDialog>

#include <atomic>
#include <thread>

namespace mirevan::app {

bool downloadWithProgress(
    QWidget* parent, const std::string& url, const std::string& path, std::optional<std::uint64_t> maxBytes)
{
    // The range 0 to 0 shows a busy bar, which stays until a total size is known.
    QProgressDialog dialog(
        QStringLiteral("正在下载转码运行库，完成后会提示安装成功…"), QStringLiteral("取消"), 0, 0, parent);
    dialog.setWindowTitle(QStringLiteral("温馨提示："));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    // Otherwise the dialog would hide itself once the bar reached its maximum, before the worker
    // had ended.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);

    std::atomic<bool> cancelled = false;
    QObject::connect(&dialog, &QProgressDialog::canceled, [&] { cancelled = true; });
    web::WebResult result;
    std::thread worker([&] {
        result = web::downloadFile(
            url, path,
            [&](std::uint64_t received, std::uint64_t total) {
                QMetaObject::invokeMethod(
                    &dialog,
                    [&dialog, received, total] {
                        const double mebibytes = static_cast<double>(received) / (1 << 20);
                        dialog.setLabelText(QStringLiteral("正在下载转码运行库，完成后会提示安装成功… %1 MiB")
                                                .arg(mebibytes, 0, 'f', 1));
                        if (total > 0) {
                            // The bar counts thousandths, which fit an int whatever the size: 25
                            // MiB of 100 MiB gives 250.
                            dialog.setMaximum(1000);
                            dialog.setValue(static_cast<int>(received * 1000 / total));
                        }
                    },
                    Qt::QueuedConnection);
                // Returning false ends the transfer, so a cancel takes effect at the next progress
                // report.
                return !cancelled;
            },
            maxBytes);
        // Queued, so a download that ends before exec() has started still closes the dialog once
        // its loop runs.
        QMetaObject::invokeMethod(&dialog, &QProgressDialog::accept, Qt::QueuedConnection);
    });
    dialog.exec();
    cancelled = true; // closed otherwise than by the end of the download
    // Only after the join may `result` be read, as the worker writes it.
    worker.join();
    return result.ok();
}

} // namespace mirevan::app
