/*
 * Turns the checked grade button into one fetch on a background job. The fetch hands its pages to
 * onPage, which adds them as rows on the window's thread, and its end is told in the status label
 * and, where there is something to say, a box. grade_ is set before the job starts and read by
 * onPage, so the busy() check also keeps a second click from changing it under a running fetch.
 */
#include "app/CataloguePresenter.h"

#include "app/Dialogs.h"
#include "app/WindowToolkit.h"

namespace mirevan::app {

CataloguePresenter::CataloguePresenter(WindowToolkit& toolkit, support::Waiter& waiter,
    const support::ShopProfile& shop, const account::SessionCookie& cookie)
    : toolkit_(toolkit)
    , shop_(shop)
    , cookie_(cookie)
    , job_(waiter)
{ }

void CataloguePresenter::startCatalogueFetch()
{
    static constexpr Control gradeButtons[]
        = {Control::单选框1, Control::单选框2, Control::单选框3, Control::单选框4, Control::单选框5, Control::单选框6};
    if (busy())
        return;
    // The index picks both the package and the grade: the third button is index 2, which takes
    // gradeGoodsIds[2] and sets grade_ to 3. With no button checked nothing starts and the fetch
    // button stays enabled.
    for (size_t grade = 0; grade < std::size(gradeButtons); ++grade) {
        if (!toolkit_.isChecked(gradeButtons[grade]))
            continue;
        // One fetch at a time: two would interleave two grades in one list.
        toolkit_.setDisabled(Control::按钮_获取, true);
        const std::string goodsId(shop_.gradeGoodsIds[grade]);
        grade_ = static_cast<int>(grade) + 1;
        job_.start([this, goodsId](std::stop_token stop) {
            toolkit_.deleteAllRows();
            const catalogue::CatalogueResult result
                = catalogue::fetchGradeCatalogue(shop_, cookie_, goodsId, *this, std::move(stop));
            // Written for every end first; the transferFailed and loggedOut texts below replace
            // it. It counts the rows in the list, so a fetch that broke off still has its partial
            // count here.
            toolkit_.setText(Control::标签1, "共获取" + std::to_string(toolkit_.rowCount()) + "节课程");
            // A fetch that failed is not an empty package: the rows listed so far stay, with why.
            if (result.end == catalogue::CatalogueEnd::transferFailed)
                toolkit_.setText(Control::标签1, "无法连接到平台");
            // The login button is made usable again before the box appears, so the user can log in
            // once it is answered.
            if (result.end == catalogue::CatalogueEnd::loggedOut) {
                toolkit_.setText(Control::标签1, "登录已失效，请重新登录");
                toolkit_.setText(Control::按钮_登录, "请登录");
                toolkit_.setDisabled(Control::按钮_登录, false);
                // For the other ends an empty message means there is nothing to report, and the
                // count in the label is all that shows.
                toolkit_.messageBox(catalogue::catalogueEndMessage(result), MessageBoxFlags::warning);
            } else if (const std::string why = catalogue::catalogueEndMessage(result); !why.empty()) {
                toolkit_.messageBox("获取课程失败！" + why, MessageBoxFlags::error);
            }
            // Common to all the branches above, and after their boxes: no new fetch can be clicked
            // before the message is answered.
            toolkit_.setDisabled(Control::按钮_获取, false);
        });
        return; // the radio buttons are one group
    }
}

void CataloguePresenter::onPage(const std::vector<catalogue::CatalogueLesson>& lessons)
{
    // One call for the whole page rather than one per cell. The lambda refers to `lessons`, so it
    // must have run before onPage returns.
    toolkit_.onWindowThread([&] {
        for (const catalogue::CatalogueLesson& lesson : lessons) {
            const int row = toolkit_.appendRow();
            toolkit_.setCell(row, LessonColumn::fileName, lesson.title);
            toolkit_.setCell(row, LessonColumn::link, lesson.link);
            toolkit_.setCell(row, LessonColumn::lectureTime, lesson.startAt);
            toolkit_.setRowData(row, RowData::lessonId, lesson.id);
            toolkit_.setRowData(row, RowData::grade, std::to_string(grade_));
        }
    });
}

} // namespace mirevan::app
