#include "account/QrDecode.h"
#include "app/CataloguePresenter.h"
#include "app/WindowFixture.h"
#include "convert/TestStream.h"
#include "convert/TranscoderInstaller.h"
#include "web/WebFetch.h"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <filesystem>

using namespace mirevan;
using app::Control;
using app::LessonColumn;
namespace MessageBoxResult = app::MessageBoxResult;

// What a newcomer does on the first run, with the real window, the real transcoder download and
// ffmpeg, against the demo shop: install, log in, list grade 3, convert it, start again.
class FirstRunTest : public QObject
{
    Q_OBJECT

private slots:
    void wholeJobOnTheDemoShop();
};

void FirstRunTest::wholeJobOnTheDemoShop()
{
    if (std::string(MIREVAN_TRANSCODER_SOURCE).empty())
        QSKIP("the shop profile names no transcoder file to install");
    WindowFixture fixture(false);
    app::WindowToolkit& toolkit = fixture.toolkit();
    ScriptedDialogs& dialogs = fixture.dialogs;

    // The transcoder is offered, as a question over a window with its download path, and comes
    // from the shop's /tools/M3U8; the progress dialog says to wait, no box does.
    std::string pathAtQuestion;
    dialogs.whenShown = [&](const ScriptedDialogs::Box&) {
        if (pathAtQuestion.empty())
            pathAtQuestion = toolkit.text(Control::编辑框_下载路径);
    };
    dialogs.answerNextBox(MessageBoxResult::yes);
    dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->onMainWindowCreated();
    QVERIFY(fixture.waitForAccount());
    dialogs.whenShown = nullptr;
    QCOMPARE(pathAtQuestion, fixture.places.downloads);
    QCOMPARE(dialogs.boxes().size(), size_t(2));
    QCOMPARE(dialogs.boxes()[0].text, QStringLiteral("亲，检测到未安装转码运行库，是否自动安装？"));
    QCOMPARE(dialogs.boxes()[0].flags, app::MessageBoxFlags::yesNo | app::MessageBoxFlags::question);
    QCOMPARE(dialogs.boxes()[1].text, QStringLiteral("安装成功！"));
    QVERIFY(std::filesystem::is_regular_file(convert::transcoderPath(fixture.places.data)));
    QCOMPARE(toolkit.text(Control::按钮_登录), std::string("请登录"));

    // The login, confirmed by opening the address the QR code shows.
    fixture.window->account().setLoginTiming({std::chrono::milliseconds(50), std::chrono::seconds(60)});
    QTest::mouseClick(fixture.control(Control::按钮_登录), Qt::LeftButton);
    QTRY_VERIFY(toolkit.isVisible(Control::外形框1));
    // The panel is shown before its picture is set.
    QTRY_VERIFY(!fixture.control<QLabel>(Control::图片框1)->pixmap().isNull());
    const QImage shown = fixture.control(Control::图片框1)->grab().toImage();
    account::MonoBitmap picture(shown.width(), shown.height());
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            picture.setDark(x, y, qGray(shown.pixel(x, y)) < 128);
    web::WebFetchRequest scan;
    scan.url = decodeQr(picture);
    web::webFetch(scan);
    QCOMPARE(scan.status, 200);
    QVERIFY(fixture.waitForAccount());
    QCOMPARE(toolkit.text(Control::按钮_登录), std::string("已登录"));

    // Grade 3, every page.
    toolkit.setChecked(Control::单选框3, true);
    QTest::mouseClick(fixture.control(Control::按钮_获取), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.window->catalogue().busy(), 30000);
    QCOMPARE(toolkit.rowCount(), 12);
    QCOMPARE(toolkit.text(Control::标签1), std::string("共获取12节课程"));

    // The batch: every lesson but the two broken ones is converted.
    TemporaryDirectory downloads;
    toolkit.setText(Control::编辑框_下载路径, downloads.path());
    dialogs.forgetShown();
    dialogs.answerNextBox(MessageBoxResult::ok);
    QTest::mouseClick(fixture.control(Control::按钮_下载), Qt::LeftButton);
    QCOMPARE(dialogs.boxes().size(), size_t(1));
    QCOMPARE(dialogs.boxes()[0].text.section(QLatin1Char('\n'), 0, 1),
        QStringLiteral("批量转码已结束\n完成 10 节，跳过 0 节（已完成），未完成 2 节"));
    for (int row = 0; row < 12; ++row) {
        const std::string status = toolkit.cell(row, LessonColumn::status);
        // Lesson 5 has no playlist, lesson 9 no media in its segments.
        if (row == 4 || row == 8)
            QCOMPARE(status, std::string("数据无效"));
        else {
            QCOMPARE(status, std::string("转码完成"));
            QCOMPARE(toolkit.cell(row, LessonColumn::duration), std::string("00:00:03.00"));
        }
    }
    // The grade's lessons in a folder of the grade's.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(downloads.file("三年级"))) {
        if (entry.path().filename() == ".mirevan-completed")
            continue; // what the next batch skips
        ++files; // the failed lessons leave no file behind
        QCOMPARE(entry.path().extension().string(), std::string(".MP4"));
        const double seconds = mediaDuration(entry.path().string());
        QVERIFY2(seconds > 2.9 && seconds < 3.2, entry.path().c_str());
    }
    QCOMPARE(files, 10);
    // The README's picture of a converted catalogue.
    QVERIFY(QDir().mkpath(QStringLiteral(MIREVAN_SCREENSHOT_DIR)));
    QVERIFY(fixture.window->grab().save(QStringLiteral(MIREVAN_SCREENSHOT_DIR "/first-run.png")));

    // A restart finds the stored session and the installed transcoder: no box at all.
    fixture.sessionCookie.set("");
    dialogs.forgetShown();
    fixture.reopen();
    fixture.window->onMainWindowCreated();
    QVERIFY(fixture.waitForAccount());
    QVERIFY(dialogs.boxes().empty());
    QCOMPARE(fixture.toolkit().text(Control::按钮_登录), std::string("已登录"));
    QVERIFY(fixture.control<QPushButton>(Control::按钮_登录)->menu() != nullptr);
}

QTEST_MAIN(FirstRunTest)
#include "FirstRunTest.moc"
