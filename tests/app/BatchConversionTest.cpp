#include "app/BatchPresenter.h"
#include "app/LessonListView.h"
#include "app/RequestHold.h"
#include "app/SettingsDialog.h"
#include "app/WindowFixture.h"
#include "convert/TestStream.h"
#include "desktop/TestBus.h"
#include "support/IniFile.h"
#include "web/TestServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

using namespace mirevan;
using app::Control;
using app::LessonColumn;
using app::WindowToolkit;
namespace MessageBoxResult = app::MessageBoxResult;

// The whole batch with the real window, the real ffmpeg and HLS streams served on 127.0.0.1.
class BatchConversionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void convertsEveryRowAndTheStopButtonEndsTheBatch();
    void resumesSkipsAndConvertsAgainOnRequest();
    void aDesktopThatNeverAnswersHoldsUpNoEndBox();
    void aCloseDuringABatchAsksAndGoesOnByDefault();
    void stopAndQuitStopsTheBatchWithoutAnEndBox();
    void theEndOfSessionQuitsWithoutAsking();
    void settingsChosenInTheWindowGoToConfigAndTheNextBatch();
    void fifosInThePlacesItReadsHangNothing();
    void tellsTheDesktopOnlyWhenTheUserIsElsewhere();
    void checksComeFirst();
    void theProgressLineAndTheEndBoxSayWhatMatters();

private:
    void installTranscoder(WindowFixture& fixture) const;
    // Rows of (link, file name), with the output folder as the download directory.
    static void fillList(WindowFixture& fixture, const std::vector<std::pair<std::string, std::string>>& rows);
    // Runs `action` on the window's thread, from a server's thread, once.
    static void onWindowThread(std::function<void()> action);
    // Runs `action` once the progress line starts with `prefix`: a held segment is asked for
    // early, while the lesson before is converted.
    static void whenProgressShows(WindowToolkit& toolkit, const std::string& prefix, std::function<void()> action);

    TestStream stream_;
    TemporaryDirectory output_;
    // /ok/ serves the stream; /holes/ lacks segment 2; /hold/ runs `onHold_` at the request
    // for segment 1, then holds it until the test case ends, or serves it once released.
    std::function<void()> onHold_;
    RequestHold hold_;
    std::atomic<int> okRequests_ = 0;
    std::unique_ptr<TestServer> server_;
};

void BatchConversionTest::initTestCase()
{
    if (std::string(MIREVAN_TRANSCODER_SOURCE).empty())
        QSKIP("the shop profile names no transcoder file to install");
    QVERIFY(stream_.make());

    server_ = std::make_unique<TestServer>();
    auto& http = server_->server();
    http.Get(R"(/(ok|holes|hold)/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string kind = request.matches[1];
        const std::string name = request.matches[2];
        okRequests_ += kind == "ok" ? 1 : 0;
        if (kind == "hold" && name == "seg001.ts") {
            if (auto action = std::exchange(onHold_, nullptr))
                onWindowThread(std::move(action));
            if (!hold_.wait())
                return;
        }
        const std::string bytes = kind == "holes" && name == "seg002.ts" ? "" : stream_.file(name);
        if (bytes.empty()) {
            response.status = 404;
            response.set_content("File not found", "text/plain");
            return;
        }
        response.set_content(bytes, TestStream::contentType(name));
    });
    server_->start();
}

void BatchConversionTest::cleanup()
{
    hold_.reset();
    onHold_ = nullptr;
    for (const auto& entry : std::filesystem::directory_iterator(output_.path()))
        std::filesystem::remove_all(entry.path());
}

void BatchConversionTest::installTranscoder(WindowFixture& fixture) const
{
    const std::string directory = convert::transcoderDirectory(fixture.places.data);
    std::filesystem::create_directories(directory);
    std::filesystem::copy_file(MIREVAN_TRANSCODER_SOURCE, directory + "/M3U8");
    std::filesystem::permissions(directory + "/M3U8", std::filesystem::perms::owner_all);
}

void BatchConversionTest::fillList(WindowFixture& fixture, const std::vector<std::pair<std::string, std::string>>& rows)
{
    WindowToolkit& toolkit = fixture.toolkit();
    for (const auto& [link, name] : rows) {
        const int row = toolkit.appendRow();
        toolkit.setCell(row, LessonColumn::link, link);
        toolkit.setCell(row, LessonColumn::fileName, name);
        toolkit.setCell(row, LessonColumn::status, "old status");
    }
}

void BatchConversionTest::onWindowThread(std::function<void()> action)
{
    QMetaObject::invokeMethod(qApp, std::move(action), Qt::QueuedConnection);
}

void BatchConversionTest::whenProgressShows(
    WindowToolkit& toolkit, const std::string& prefix, std::function<void()> action)
{
    if (!toolkit.text(Control::标签1).starts_with(prefix)) {
        QTimer::singleShot(5, [&toolkit, prefix, action] { whenProgressShows(toolkit, prefix, action); });
        return;
    }
    action();
}

void BatchConversionTest::convertsEveryRowAndTheStopButtonEndsTheBatch()
{
    WindowFixture fixture;
    installTranscoder(fixture);
    WindowToolkit& toolkit = fixture.toolkit();
    toolkit.setText(Control::编辑框_下载路径, output_.path());
    fillList(fixture,
        {
            {server_->url("/ok/index.m3u8"), "第1课：导入/复习?"},
            {server_->url("/ok/index.m3u8"), "第2课"},
            {server_->url("/ok/missing.m3u8"), "不存在"},
            {"/nonexistent/lesson.m3u8", "没有文件"},
            {server_->url("/holes/index.m3u8"), "有缺口"},
            {server_->url("/hold/index.m3u8"), "被停止"},
            {server_->url("/ok/index.m3u8"), "未开始"},
        });
    // A file of the user's own at a lesson's name stays whatever its lesson's run does.
    std::ofstream(output_.file("被停止.MP4")) << "earlier lesson";

    // At the held segment: what the window shows, then a click on the button where 下载课程 was.
    auto* button = fixture.control<QPushButton>(Control::按钮_下载);
    const QRect downloadPlace = button->geometry();
    QString captionDuringBatch;
    bool enabledDuringBatch = false;
    std::vector<bool> disabledDuringBatch;
    std::string progressDuringBatch;
    int rowsAfterDrop = 0;
    std::vector<bool> menuEnabledDuringBatch;
    onHold_ = [&] {
        whenProgressShows(toolkit, "第6/7节", [&] {
            captionDuringBatch = button->text();
            enabledDuringBatch = button->isEnabled() && button->geometry() == downloadPlace;
            // What would change the batch is disabled; the list stays readable.
            for (Control control : {Control::按钮_获取, Control::单选框3, Control::编辑框_下载路径,
                     Control::超级列表框_主页, Control::按钮_登录})
                disabledDuringBatch.push_back(toolkit.isDisabled(control));
            progressDuringBatch = toolkit.text(Control::标签1);
            // Nothing that would change the rows the batch reports to: no import, no 清空列表, no 重新下载.
            auto& list = *fixture.control<app::LessonListView>(Control::超级列表框_主页);
            fixture.dialogs.answerNextBox(0);
            emit list.filesDropped({QString::fromStdString(output_.file("list.txt"))});
            rowsAfterDrop = toolkit.rowCount();
            list.setCurrentItem(list.topLevelItem(0));
            fixture.dialogs.pickNextMenuItem(-1);
            emit list.customContextMenuRequested(QPoint());
            for (const QAction* item : fixture.window->menu(app::WindowMenu::C).actions())
                menuEnabledDuringBatch.push_back(item->isEnabled());
            QTest::mouseClick(button, Qt::LeftButton);
        });
    };
    fixture.dialogs.answerNextBox(0);
    QTest::mouseClick(button, Qt::LeftButton);

    QCOMPARE(captionDuringBatch, QStringLiteral("停止下载"));
    QVERIFY(enabledDuringBatch);
    QCOMPARE(disabledDuringBatch, (std::vector<bool> {true, true, true, false, false}));
    QCOMPARE(rowsAfterDrop, 7);
    QCOMPARE(menuEnabledDuringBatch, (std::vector<bool> {true, true, true, false, false, true}));
    // Rows 1 and 2 completed; 3, 4 and 5 did not.
    QVERIFY2(progressDuringBatch.starts_with("第6/7节 完成2 失败3"), progressDuringBatch.c_str());
    QCOMPARE(button->text(), QStringLiteral("下载课程"));
    for (Control control : {Control::编辑框_下载路径, Control::按钮_路径, Control::按钮_下载, Control::超级列表框_主页,
             Control::按钮_获取, Control::单选框3})
        QVERIFY(!toolkit.isDisabled(control));
    // The counts stay where the progress was.
    QCOMPARE(toolkit.text(Control::标签1), std::string("完成 2 节，跳过 0 节（已完成），未完成 5 节"));

    // A stop with failures before it: the stop said as such, the failures named, a warning.
    QCOMPARE(fixture.dialogs.boxes().size(), size_t(2));
    QCOMPARE(fixture.dialogs.boxes()[0].text, QStringLiteral("正在下载课程，停止下载后才能导入新的列表"));
    const ScriptedDialogs::Box& endBox = fixture.dialogs.boxes()[1];
    QCOMPARE(endBox.caption, QStringLiteral("信息："));
    QCOMPARE(endBox.flags, app::MessageBoxFlags::warning);
    QCOMPARE(endBox.buttons,
        (QStringList {QStringLiteral("确定"), QStringLiteral("打开日志"), QStringLiteral("打开下载目录")}));
    const QStringList endLines = endBox.text.split(QLatin1Char('\n'));
    QCOMPARE(endLines.size(), 9);
    QCOMPARE(endLines.mid(0, 8),
        (QStringList {QStringLiteral("已停止：再次点击下载课程可继续"),
            QStringLiteral("完成 2 节，跳过 0 节（已完成），未完成 5 节"), QStringLiteral("不存在（数据无效）"),
            QStringLiteral("没有文件（地址错误）"), QStringLiteral("有缺口（片段缺失）"),
            QStringLiteral("被停止（已停止）"), QStringLiteral("另有 1 节未开始"),
            QStringLiteral("1 节课程的同名文件不是它们自己的，已另存为带编号的文件名（如 被停止 (2).MP4）")}));
    QVERIFY(endLines[8].startsWith(QStringLiteral("日志：") + QString::fromStdString(fixture.places.logs + "/")));
    QVERIFY(std::filesystem::exists(endLines[8].mid(3).toStdString()));

    const auto cells = [&](int row) {
        return std::vector<std::string> {toolkit.cell(row, LessonColumn::duration),
            toolkit.cell(row, LessonColumn::progress), toolkit.cell(row, LessonColumn::status)};
    };
    QCOMPARE(cells(0), (std::vector<std::string> {"00:00:04.00", "100%", "转码完成"}));
    QCOMPARE(cells(1), (std::vector<std::string> {"00:00:04.00", "100%", "转码完成"}));
    QCOMPARE(toolkit.cell(2, LessonColumn::status), std::string("数据无效"));
    QCOMPARE(toolkit.cell(3, LessonColumn::status), std::string("地址错误"));
    QCOMPARE(cells(4), (std::vector<std::string> {"00:00:04.00", "100%", "片段缺失"}));
    QCOMPARE(toolkit.cell(5, LessonColumn::status), std::string("已停止"));
    QCOMPARE(cells(6), (std::vector<std::string> {"", "", ""})); // not reached

    // Why, on the status cells of the rows that did not complete.
    QCOMPARE(toolkit.cellToolTip(0, LessonColumn::status), std::string());
    QVERIFY2(toolkit.cellToolTip(2, LessonColumn::status).find("404") != std::string::npos,
        toolkit.cellToolTip(2, LessonColumn::status).c_str());
    QVERIFY(toolkit.cellToolTip(3, LessonColumn::status).find("No such file or directory") != std::string::npos);
    QVERIFY(toolkit.cellToolTip(5, LessonColumn::status).starts_with("已停止下载"));

    for (const char* name : {"第1课：导入-复习-.MP4", "第2课.MP4"}) {
        const double seconds = mediaDuration(output_.file(name));
        QVERIFY2(seconds > 3.9 && seconds < 4.2, name);
    }
    QCOMPARE(support::readWholeFile(output_.file("被停止.MP4")), std::optional<std::string>("earlier lesson"));
    // The stopped lesson's temporary file went with its transcoder.
    for (const auto& entry : std::filesystem::directory_iterator(output_.path())) {
        const std::string name = entry.path().filename().string();
        QVERIFY2(!name.starts_with(".mirevan-") || name == ".mirevan-completed", name.c_str());
    }
    // The lesson with a hole is shorter in content, whatever its time stamps span.
    QVERIFY(
        std::filesystem::file_size(output_.file("有缺口.MP4")) < std::filesystem::file_size(output_.file("第2课.MP4")));
}

void BatchConversionTest::resumesSkipsAndConvertsAgainOnRequest()
{
    WindowFixture fixture;
    installTranscoder(fixture);
    WindowToolkit& toolkit = fixture.toolkit();
    toolkit.setText(Control::编辑框_下载路径, output_.path());
    fillList(fixture, {{server_->url("/ok/index.m3u8"), "一"}, {server_->url("/ok/index.m3u8"), "二"}});
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(fixture.dialogs.boxes().back().text.section(QLatin1Char('\n'), 0, 1),
        QStringLiteral("批量转码已完成！\n完成 2 节，跳过 0 节（已完成），未完成 0 节"));

    // Again: nothing is fetched, both are complete already.
    const int requests = okRequests_;
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(okRequests_.load(), requests);
    QCOMPARE(toolkit.cell(0, LessonColumn::status), std::string("已完成"));
    QCOMPARE(toolkit.cell(1, LessonColumn::status), std::string("已完成"));
    QCOMPARE(fixture.dialogs.boxes().back().text.section(QLatin1Char('\n'), 0, 1),
        QStringLiteral("批量转码已完成！\n完成 0 节，跳过 2 节（已完成），未完成 0 节"));

    // 重新下载 on the second row: only it is converted, and again.
    auto& list = *fixture.control<app::LessonListView>(Control::超级列表框_主页);
    list.setCurrentItem(list.topLevelItem(1));
    fixture.dialogs.pickNextMenuItem(4);
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    emit list.customContextMenuRequested(QPoint());
    QVERIFY(okRequests_ > requests);
    QCOMPARE(toolkit.cell(0, LessonColumn::status), std::string("已完成"));
    QCOMPARE(toolkit.cell(1, LessonColumn::status), std::string("转码完成"));
    QCOMPARE(fixture.dialogs.boxes().back().text.section(QLatin1Char('\n'), 0, 1),
        QStringLiteral("批量转码已完成！\n完成 1 节，跳过 0 节（已完成），未完成 0 节"));

    // A completed row opens its file; the menu opens the folder.
    emit list.itemDoubleClicked(list.topLevelItem(1), 0);
    fixture.dialogs.pickNextMenuItem(5);
    emit list.customContextMenuRequested(QPoint());
    QCOMPARE(fixture.dialogs.openedFiles(),
        (std::vector<QString> {
            QString::fromStdString(output_.file("二.MP4")), QString::fromStdString(output_.path())}));
}

void BatchConversionTest::fifosInThePlacesItReadsHangNothing()
{
    // Nobody writes to them: a blocking open of either would freeze the window for good.
    WindowFixture fixture;
    installTranscoder(fixture);
    fixture.toolkit().setText(Control::编辑框_下载路径, output_.path());
    fillList(fixture, {{server_->url("/ok/index.m3u8"), "一"}});
    const std::string record = output_.file(".mirevan-completed");
    QCOMPARE(::mkfifo(record.c_str(), 0600), 0);
    std::filesystem::create_directories(fixture.places.config);
    std::filesystem::remove(support::configIniPath(fixture.places.config));
    QCOMPARE(::mkfifo(support::configIniPath(fixture.places.config).c_str(), 0600), 0);
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(fixture.dialogs.boxes().back().text.section(QLatin1Char('\n'), 0, 1),
        QStringLiteral("批量转码已完成！\n完成 1 节，跳过 0 节（已完成），未完成 0 节"));
    QVERIFY(std::filesystem::is_regular_file(record)); // the lesson's record took its place
    QVERIFY(std::filesystem::is_fifo(support::configIniPath(fixture.places.config)));
}

void BatchConversionTest::tellsTheDesktopOnlyWhenTheUserIsElsewhere()
{
    TestBus bus; // with a notification server and the desktop's portal
    QVERIFY(bus.ready());
    QVERIFY(bus.serve(false, true, true));
    WindowFixture fixture;
    installTranscoder(fixture);
    fixture.toolkit().setText(Control::编辑框_下载路径, output_.path());
    fillList(fixture, {{server_->url("/ok/index.m3u8"), "一"}});

    // The user watches the window: the end box is enough.
    fixture.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(fixture.window.get()));
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(bus.notifications().size(), size_t(0));

    // Another window is active: one notice with the end box's first two lines.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(bus.notifications(1),
        (std::vector<std::vector<std::string>> {
            {"批量转码已完成！", "完成 0 节，跳过 1 节（已完成），未完成 0 节", "mirevan", "default 打开"}}));
    QCOMPARE(bus.urgencies(), std::vector<int> {1});
    // Each batch asked the desktop not to suspend, and let go at its end.
    const auto requests = bus.portalRequests(2);
    QCOMPARE(requests.size(), size_t(2));
    for (const auto& request : requests) {
        QCOMPARE(request.flags, 4u);
        QVERIFY(request.closed);
    }

    // A failure: named in the notice, which is critical.
    fillList(fixture, {{server_->url("/ok/missing.m3u8"), "不存在"}});
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(bus.notifications(2).back(),
        (std::vector<std::string> {"批量转码已结束", "完成 0 节，跳过 1 节（已完成），未完成 1 节\n不存在（数据无效）",
            "mirevan", "default 打开"}));
    QCOMPARE(bus.urgencies(), (std::vector<int> {1, 2}));
    // Clicking the notice brings the window back: clicked until the window knows the notice's
    // id, which comes with the server's answer.
    QTRY_VERIFY_WITH_TIMEOUT((bus.invokeAction(2, "default"), fixture.window->isActiveWindow()), 60'000);
}

void BatchConversionTest::aDesktopThatNeverAnswersHoldsUpNoEndBox()
{
    WindowFixture fixture;
    installTranscoder(fixture);
    fixture.toolkit().setText(Control::编辑框_下载路径, output_.path());
    fillList(fixture, {{server_->url("/ok/index.m3u8"), "一"}});
    // Made after the window, so that it goes first and lets the notice's thread go.
    SilentBus bus;
    QVERIFY(bus.ready());
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    // The end box shows while the notice still waits for the bus.
    bool noticeWaiting = false;
    fixture.dialogs.whenShown = [&](const ScriptedDialogs::Box&) { noticeWaiting = bus.callerWaiting(); };
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QVERIFY(noticeWaiting);
    QCOMPARE(fixture.toolkit().cell(0, LessonColumn::status), std::string("转码完成"));
}

void BatchConversionTest::aCloseDuringABatchAsksAndGoesOnByDefault()
{
    WindowFixture fixture;
    installTranscoder(fixture);
    fixture.toolkit().setText(Control::编辑框_下载路径, output_.path());
    fillList(fixture, {{server_->url("/ok/index.m3u8"), "一"}, {server_->url("/hold/index.m3u8"), "二"}});
    // At the second lesson's held segment a close, answered as Escape answers it; then the
    // segment comes.
    onHold_ = [&] {
        whenProgressShows(fixture.toolkit(), "第2/2节", [&] {
            fixture.dialogs.answerNextBox(0);
            fixture.window->close();
            hold_.release();
        });
    };
    fixture.dialogs.answerNextBox(0);
    fixture.window->batch().onDownloadClicked();

    QCOMPARE(fixture.endProgramCalls, 0);
    QVERIFY(fixture.window->isVisible());
    QCOMPARE(fixture.dialogs.boxes().size(), size_t(2));
    const ScriptedDialogs::Box& question = fixture.dialogs.boxes()[0];
    QCOMPARE(question.caption, QStringLiteral("温馨提示："));
    QCOMPARE(question.flags, app::MessageBoxFlags::question);
    QCOMPARE(question.text, QStringLiteral("正在下载第2/2节：二，之后还有 0 节。\n退出会停止下载。"));
    // No tray here: go on, or stop and quit; Escape and Enter go on.
    QCOMPARE(question.buttons, (QStringList {QStringLiteral("继续下载"), QStringLiteral("停止并退出(&Q)")}));
    QCOMPARE(question.defaultButton, 0);
    QCOMPARE(question.escapeButton, 0);
    QVERIFY(fixture.dialogs.boxes()[1].text.startsWith(QStringLiteral("批量转码已完成！")));
    QCOMPARE(fixture.toolkit().cell(1, LessonColumn::status), std::string("转码完成"));
}

void BatchConversionTest::stopAndQuitStopsTheBatchWithoutAnEndBox()
{
    WindowFixture fixture;
    installTranscoder(fixture);
    fixture.toolkit().setText(Control::编辑框_下载路径, output_.path());
    fillList(fixture, {{server_->url("/hold/index.m3u8"), "一"}});
    std::ofstream(output_.file("一.MP4")) << "earlier lesson";
    onHold_ = [&] {
        fixture.dialogs.answerNextBox(1);
        fixture.window->close();
    };
    fixture.window->batch().onDownloadClicked();

    QCOMPARE(fixture.endProgramCalls, 1);
    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1)); // the question only
    QCOMPARE(fixture.toolkit().cell(0, LessonColumn::status), std::string("已停止"));
    QCOMPARE(support::readWholeFile(output_.file("一.MP4")), std::optional<std::string>("earlier lesson"));
    for (const auto& entry : std::filesystem::directory_iterator(output_.path())) {
        const std::string name = entry.path().filename().string();
        QVERIFY2(!name.starts_with(".mirevan-") || name == ".mirevan-completed", name.c_str());
    }
}

void BatchConversionTest::theEndOfSessionQuitsWithoutAsking()
{
    WindowFixture fixture;
    installTranscoder(fixture);
    fixture.toolkit().setText(Control::编辑框_下载路径, output_.path());
    fillList(fixture, {{server_->url("/hold/index.m3u8"), "一"}});
    onHold_ = [&] { fixture.window->quit(); };
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(fixture.endProgramCalls, 1);
    QVERIFY(fixture.dialogs.boxes().empty());
    QCOMPARE(fixture.toolkit().cell(0, LessonColumn::status), std::string("已停止"));
}

void BatchConversionTest::settingsChosenInTheWindowGoToConfigAndTheNextBatch()
{
    WindowFixture fixture;
    installTranscoder(fixture);
    const std::string config = support::configIniPath(fixture.places.config);
    std::filesystem::create_directories(fixture.places.config);
    std::ofstream(config) << "[下载]\n限速KB=1000\n预读上限MB=32\n[其他]\n自己的键=留着\n";

    // 设置 shows what config.ini holds; MKV, no notice and no sleep lock are chosen and confirmed.
    std::vector<QString> shown;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<app::SettingsDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        auto* rate = dialog->findChild<QSpinBox*>(QStringLiteral("限速KB"));
        auto* parallel = dialog->findChild<QSpinBox*>(QStringLiteral("并发数"));
        shown = {
            rate->text(), parallel->text(), dialog->findChild<QComboBox*>(QStringLiteral("输出格式"))->currentText()};
        dialog->findChild<QComboBox*>(QStringLiteral("输出格式"))->setCurrentIndex(2);
        dialog->findChild<QCheckBox*>(QStringLiteral("完成时通知"))->setChecked(false);
        dialog->findChild<QCheckBox*>(QStringLiteral("阻止休眠"))->setChecked(true);
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    QTest::mouseClick(fixture.control(Control::按钮_设置), Qt::LeftButton);
    QCOMPARE(
        shown, (std::vector<QString> {QStringLiteral("1000 KB/s"), QStringLiteral("自动"), QStringLiteral("MP4")}));
    QCOMPARE(support::readIniValue(config, "下载", "输出格式"), std::string("MKV"));
    QCOMPARE(support::readIniValue(config, "下载", "完成时通知"), std::string("0"));
    QCOMPARE(support::readIniValue(config, "下载", "预读上限MB"), std::string("32"));
    QCOMPARE(support::readIniValue(config, "其他", "自己的键"), std::string("留着"));

    // The next batch writes MKV and says what it runs with while it runs.
    fixture.toolkit().setText(Control::编辑框_下载路径, output_.path());
    fillList(fixture, {{server_->url("/hold/index.m3u8"), "一"}});
    std::string onDuringBatch;
    onHold_ = [&] {
        whenProgressShows(fixture.toolkit(), "第1/1节", [&] {
            onDuringBatch = fixture.toolkit().text(Control::标签_设置);
            hold_.release();
        });
    };
    fixture.dialogs.answerNextBox(0);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(onDuringBatch, std::string("限速 1000 KB/s · 防止休眠中"));
    QCOMPARE(fixture.toolkit().text(Control::标签_设置), std::string());
    QCOMPARE(fixture.toolkit().cell(0, LessonColumn::status), std::string("转码完成"));
    QVERIFY(std::filesystem::is_regular_file(output_.file("一.MKV")));
}

void BatchConversionTest::theProgressLineAndTheEndBoxSayWhatMatters()
{
    convert::BatchProgress progress {.lesson = 3, .lessons = 47, .completed = 2, .fetched = 5 << 20};
    QCOMPARE(app::batchProgressText(progress), std::string("第3/47节 完成2 失败0"));
    progress.left = std::chrono::seconds(754);
    progress.speed = 3.2 * (1 << 20);
    QCOMPARE(app::batchProgressText(progress), std::string("第3/47节 完成2 失败0 剩余约12:34 3.2 MB/s"));
    progress.speed = 0;
    QCOMPARE(app::batchProgressText(progress), std::string("第3/47节 完成2 失败0 剩余约12:34 0 B/s"));

    // The end box of a batch that a full disk ended, found before a lesson: its figures.
    convert::BatchResult ended {
        .outcomes = {{.status = convert::ConversionStatus::completed},
            {.status = convert::ConversionStatus::failed, .cause = convert::BatchCause::diskFull}, {}},
        .logPath = "/home/u/.local/state/mirevan/logs/20261217-200000.log",
        .diskFull = convert::DiskFull {"/media/u/课程/", 2 << 20, 64 << 20}};
    QCOMPARE(app::batchEndText(ended, {"第1课", "第2课", "第3课"}),
        std::string("批量转码已结束\n完成 1 节，跳过 0 节（已完成），未完成 2 节\n第2课（转码失败）\n另有 1 节未开始\n"
                    "磁盘空间不足：/media/u/课程/，剩余 2 MiB，少于开始一节所需的 64 MiB\n"
                    "日志：/home/u/.local/state/mirevan/logs/20261217-200000.log"));
    QVERIFY(app::anyFailed(ended));

    // Twelve failures: ten by name, then how many more.
    convert::BatchResult failures;
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) {
        failures.outcomes.push_back({.status = convert::ConversionStatus::segmentsMissing});
        names.push_back("第" + std::to_string(i) + "课");
    }
    const std::string failureText = app::batchEndText(failures, names);
    QVERIFY2(failureText.ends_with("\n第10课（片段缺失）\n等 2 节"), failureText.c_str());

    // A stop alone is no failure; a batch without anything left is complete.
    const convert::BatchResult stopped {.outcomes
        = {{.status = convert::ConversionStatus::completed}, {.status = convert::ConversionStatus::stopped}, {}},
        .stopped = true};
    QCOMPARE(app::batchEndText(stopped, {"一", "二", "三"}),
        std::string("已停止：再次点击下载课程可继续\n完成 1 节，跳过 0 节（已完成），未完成 2 节\n二（已停止）\n另有 1 "
                    "节未开始"));
    QVERIFY(!app::anyFailed(stopped));
    const convert::BatchResult complete {.outcomes = {{.status = convert::ConversionStatus::alreadyComplete}}};
    QCOMPARE(app::batchEndText(complete, {"一"}),
        std::string("批量转码已完成！\n完成 0 节，跳过 1 节（已完成），未完成 0 节"));
}

void BatchConversionTest::checksComeFirst()
{
    WindowFixture fixture;
    installTranscoder(fixture);
    WindowToolkit& toolkit = fixture.toolkit();

    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked(); // an empty list
    QCOMPARE(fixture.dialogs.boxes().back().text, QStringLiteral("请先拖拽txt文本到列表框！"));
    QCOMPARE(fixture.dialogs.boxes().back().caption, QStringLiteral("格式：M3U8地址----文件名称"));

    const int row = toolkit.appendRow();
    toolkit.setCell(row, LessonColumn::link, "x.m3u8");
    toolkit.setCell(row, LessonColumn::progress, "50%");
    toolkit.setText(Control::编辑框_下载路径, "/nonexistent/directory");
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(fixture.dialogs.boxes().back().text, QStringLiteral("当前下载路径不存在！"));
    QCOMPARE(fixture.dialogs.boxes().back().flags, 16);
    QCOMPARE(toolkit.cell(row, LessonColumn::progress), std::string()); // the columns were cleared before the test

    // A folder that takes no new file, not even from root: said once, before the batch.
    toolkit.setText(Control::编辑框_下载路径, "/sys");
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QVERIFY(fixture.dialogs.boxes().back().text.startsWith(QStringLiteral("当前下载路径无法写入！")));
    QCOMPARE(fixture.dialogs.boxes().back().flags, 16);
    QCOMPARE(toolkit.cell(row, LessonColumn::status), std::string());

    // The default directory (Mirevan/ among the user's videos when installed) is made for the batch.
    QVERIFY(!std::filesystem::exists(fixture.places.downloads));
    toolkit.setText(Control::编辑框_下载路径, fixture.places.downloads);
    toolkit.setCell(row, LessonColumn::link, server_->url("/ok/index.m3u8"));
    toolkit.setCell(row, LessonColumn::fileName, "默认目录");
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(toolkit.cell(row, LessonColumn::status), std::string("转码完成"));
    QVERIFY(std::filesystem::is_regular_file(fixture.places.downloads + "/默认目录.MP4"));
}

QTEST_MAIN(BatchConversionTest)
#include "BatchConversionTest.moc"
