/*
 * Presses the fetch button of a real window connected to a demo shop, then checks the rows, the
 * count label, the message boxes and the requests the shop received. Each test builds its own
 * WindowFixture and prepares the shop, the session cookie and the checked grade before the click.
 * A fetch outlives the click, so the tests wait for catalogue().busy() to turn false before they
 * look at results. Where a message box is expected, its answer is queued in fixture.dialogs first,
 * because the box opens during that wait.
 */
#include "account/StoredCookie.h"
#include "app/CataloguePresenter.h"
#include "app/Dialogs.h"
#include "app/WindowFixture.h"
#include "catalogue/GradeCatalogue.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QTest>

using namespace mirevan;
using app::Control;
using app::LessonColumn;

// The catalogue button with the real window against the demo shop.
class CatalogueTest : public QObject
{
    Q_OBJECT

private slots:
    void listsTheCheckedGradesPackage_data();
    void listsTheCheckedGradesPackage();
    void noGradeCheckedDoesNothing();
    void aFailedFetchSaysWhy();
    void anExpiredLoginAsksForANewOne();
};

void CatalogueTest::listsTheCheckedGradesPackage_data()
{
    QTest::addColumn<int>("grade");
    QTest::addColumn<int>("lessons");

    // The shop serves pages of 20, so 47 lessons take three requests. The empty package still
    // costs one, since only the answer tells that there is nothing in it.
    QTest::newRow("three pages: 20, 20, 7") << 1 << 47;
    QTest::newRow("empty package") << 3 << 0;
}

void CatalogueTest::listsTheCheckedGradesPackage()
{
    QFETCH(int, grade);
    QFETCH(int, lessons);

    WindowFixture fixture;
    app::WindowToolkit& toolkit = fixture.toolkit();
    // Grades count from 1 and the array from 0: grade 3 uses gradeGoodsIds[2].
    const std::string goodsId(fixture.profile.gradeGoodsIds[grade - 1]);
    std::vector<demo::DemoLesson> catalogue;
    // i % 10 keeps the minute at two digits, so start times repeat (lessons 2 and 12 both get
    // 19:02), while title and link stay unique and reveal a wrong order.
    for (int i = 1; i <= lessons; ++i)
        catalogue.push_back({"第" + std::to_string(i) + "课: 认识图形/三角形",
            "2021-10-01 19:0" + std::to_string(i % 10), "https://v.test/" + std::to_string(i) + ".m3u8"});
    fixture.shop.setCatalogue(goodsId, catalogue);
    fixture.sessionCookie.set("pc_user_key=" + fixture.shop.signIn());
    // Rows from before go.
    toolkit.setCell(toolkit.appendRow(), LessonColumn::link, "https://old.test/a.m3u8");

    // The sum relies on the enumerators of the grade buttons following one another: grade 3 gives
    // 单选框1 + 2.
    toolkit.setChecked(static_cast<Control>(static_cast<int>(Control::单选框1) + grade - 1), true);
    QTest::mouseClick(fixture.control(Control::按钮_获取), Qt::LeftButton);
    // One fetch at a time.
    QVERIFY(toolkit.isDisabled(Control::按钮_获取));
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.window->catalogue().busy(), 30000);
    QVERIFY(!toolkit.isDisabled(Control::按钮_获取));

    // The row appended above must be gone even for the empty package, where the expected count is
    // 0.
    QCOMPARE(toolkit.rowCount(), lessons);
    for (int row = 0; row < lessons; ++row) {
        QCOMPARE(toolkit.cell(row, LessonColumn::lectureTime), catalogue[row].startAt);
        QCOMPARE(toolkit.cell(row, LessonColumn::link), catalogue[row].m3u8Url);
        // The title has a slash in it and must reach the cell unchanged.
        QCOMPARE(toolkit.cell(row, LessonColumn::fileName), catalogue[row].title);
        for (LessonColumn empty : {LessonColumn::duration, LessonColumn::progress, LessonColumn::status})
            QCOMPARE(toolkit.cell(row, empty), std::string());
    }
    QCOMPARE(toolkit.text(Control::标签1), "共获取" + std::to_string(lessons) + "节课程");

    const auto requests = fixture.shop.requests("/api/xe.goods.relation.get/1.0.0");
    QCOMPARE(requests.size(), size_t(lessons == 0 ? 1 : 3));
    // The first page is asked for with an empty second argument.
    QCOMPARE(requests[0].body, catalogue::cataloguePageBody(goodsId, ""));
}

void CatalogueTest::noGradeCheckedDoesNothing()
{
    WindowFixture fixture;
    auto* first = fixture.control<QRadioButton>(Control::单选框1);
    // An exclusive group does not let its checked button be unchecked, so exclusivity has to go
    // first.
    first->group()->setExclusive(false);
    first->setChecked(false);
    QTest::mouseClick(fixture.control(Control::按钮_获取), Qt::LeftButton);

    // No waiting here: a fetch would have made the presenter busy within the click.
    QVERIFY(!fixture.window->catalogue().busy());
    QVERIFY(!fixture.toolkit().isDisabled(Control::按钮_获取));
    QCOMPARE(fixture.toolkit().text(Control::标签1), std::string());
    QVERIFY(fixture.shop.requests("/api/xe.goods.relation.get/1.0.0").empty());
}

void CatalogueTest::aFailedFetchSaysWhy()
{
    // An unreachable platform is said as such, not as an empty package.
    WindowFixture fixture;
    // No grade is checked by this test; it relies on the window starting with one checked.
    fixture.shop.stop();
    fixture.dialogs.answerNextBox(app::MessageBoxResult::ok);
    QTest::mouseClick(fixture.control(Control::按钮_获取), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.window->catalogue().busy(), 30000);

    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
    // The reason after the colon varies, so only the beginning is compared. The label shows the
    // short form without it.
    QVERIFY2(fixture.dialogs.boxes()[0].text.startsWith(QStringLiteral("获取课程失败！无法连接到平台：")),
        qPrintable(fixture.dialogs.boxes()[0].text));
    QCOMPARE(fixture.dialogs.boxes()[0].flags, app::MessageBoxFlags::error);
    QCOMPARE(fixture.toolkit().text(Control::标签1), std::string("无法连接到平台"));
    QCOMPARE(fixture.toolkit().rowCount(), 0);
    QVERIFY(!fixture.toolkit().isDisabled(Control::按钮_获取));
}

void CatalogueTest::anExpiredLoginAsksForANewOne()
{
    WindowFixture fixture;
    fixture.sessionCookie.set("pc_user_key=" + fixture.shop.signIn());
    // No login ran in this window, so the logged-in look of the button is set by hand. Without it,
    // the checks below could not show that the expired session resets the button.
    fixture.toolkit().setText(Control::按钮_登录, "已登录");
    fixture.toolkit().setDisabled(Control::按钮_登录, true);
    fixture.shop.expireSessions();
    fixture.dialogs.answerNextBox(app::MessageBoxResult::ok);
    QTest::mouseClick(fixture.control(Control::按钮_获取), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.window->catalogue().busy(), 30000);

    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
    QCOMPARE(fixture.dialogs.boxes()[0].text, QStringLiteral("登录已失效，请重新登录"));
    QCOMPARE(fixture.toolkit().text(Control::标签1), std::string("登录已失效，请重新登录"));
    QCOMPARE(fixture.toolkit().text(Control::按钮_登录), std::string("请登录"));
    QVERIFY(!fixture.toolkit().isDisabled(Control::按钮_登录));

    // The next start says it too, with the stored login that has expired.
    QVERIFY(account::writeStoredCookie(fixture.places.config, fixture.sessionCookie.get()));
    // Emptied only after the cookie has been written to the config place, so the reopened window
    // has to take the login from there.
    fixture.sessionCookie.set("");
    fixture.reopen();
    fixture.dialogs.answerNextBox(app::MessageBoxResult::no); // no transcoder here
    fixture.window->onMainWindowCreated();
    QVERIFY(fixture.waitForAccount());
    QCOMPARE(fixture.toolkit().text(Control::标签1), std::string("登录已失效，请重新登录"));
    QCOMPARE(fixture.toolkit().text(Control::按钮_登录), std::string("请登录"));
    QVERIFY(!fixture.toolkit().isDisabled(Control::按钮_登录));
}

QTEST_MAIN(CatalogueTest)
#include "CatalogueTest.moc"
