/*
 * Builds the set of callbacks through which an installation asks, downloads and reports. They keep
 * a reference to the toolkit and the bare parent pointer, so both must outlive the returned
 * prompts.
 */
#include "app/InstallPrompts.h"

#include "app/Dialogs.h"
#include "app/DownloadDialog.h"
#include "app/WindowToolkit.h"

namespace mirevan::app {

convert::InstallPrompts installPrompts(WindowToolkit& toolkit, QWidget* parent)
{
    return {
        .confirmInstall =
            [&toolkit] {
                // Only an explicit Yes agrees to the installation; any other result declines it.
                return toolkit.messageBox("亲，检测到未安装转码运行库，是否自动安装？",
                           MessageBoxFlags::yesNo | MessageBoxFlags::question, "温馨提示：")
                    == MessageBoxResult::yes;
            },
        // The progress dialog that follows says to wait: no box of its own.
        .downloadStarting = [] {},
        .download = [parent](const std::string& url, const std::string& path,
                        std::uint64_t maxBytes) { return downloadWithProgress(parent, url, path, maxBytes); },
        .installed = [&toolkit] { toolkit.messageBox("安装成功！", MessageBoxFlags::information); },
    };
}

} // namespace mirevan::app
