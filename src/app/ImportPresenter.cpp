/*
 * Does an import as a single background job: it empties the list, reads the whole file, then
 * passes the rows to the window's thread in batches, looking at the stop token between them. The
 * download button is disabled before the job starts and enabled as its last step, after any
 * closing message.
 */
#include "app/ImportPresenter.h"

#include "app/Dialogs.h"
#include "app/WindowToolkit.h"
#include "convert/LinkList.h"

#include <algorithm>

namespace mirevan::app {

namespace {

// Rows put in with one call to the window: between such calls it serves its other events.
constexpr size_t rowsAtOnce = 500;

} // namespace

ImportPresenter::ImportPresenter(WindowToolkit& toolkit, support::Waiter& waiter)
    : toolkit_(toolkit)
    , job_(waiter)
{ }

void ImportPresenter::importLinkFile(const std::vector<std::string>& paths)
{
    if (busy())
        return;
    toolkit_.setDisabled(Control::按钮_下载, true);
    job_.start([this, paths](std::stop_token stop) {
        toolkit_.deleteAllRows();
        // Anything but exactly one path becomes the unreadable error without touching a file, and
        // ends in the same error box as a bad list. The old rows are gone by then.
        const convert::LinkListResult list = paths.size() == 1
            ? convert::readLinkList(paths.front())
            : convert::LinkListResult {{}, convert::LinkListError::unreadable};
        if (list.error) {
            toolkit_.messageBox(convert::linkListErrorMessage(*list.error), MessageBoxFlags::error, "导入失败！");
        } else {
            // With 1200 lessons the batches are rows 0 to 499, 500 to 999 and 1000 to 1199. A stop
            // leaves the batches already put in.
            for (size_t first = 0; first < list.rows.size() && !stop.stop_requested(); first += rowsAtOnce) {
                // The lambda refers to `first` and `list`, so each batch must be done before the
                // loop moves on.
                toolkit_.onWindowThread([&] {
                    for (size_t i = first; i < std::min(list.rows.size(), first + rowsAtOnce); ++i) {
                        const convert::LinkListRow& lesson = list.rows[i];
                        const int row = toolkit_.appendRow();
                        toolkit_.setCell(row, LessonColumn::lectureTime, std::to_string(lesson.serial));
                        toolkit_.setCell(row, LessonColumn::link, lesson.link);
                        toolkit_.setCell(row, LessonColumn::fileName, lesson.name);
                    }
                });
            }
            // A stopped import may have left rows out, so it reports no success.
            if (!stop.stop_requested())
                toolkit_.messageBox("导入成功！", MessageBoxFlags::information);
        }
        toolkit_.setDisabled(Control::按钮_下载, false);
    });
}

} // namespace mirevan::app
