#include "app/BatchPresenter.h"
#include "app/WindowFixture.h"
#include "convert/TestStream.h"
#include "convert/TranscoderProcess.h"
#include "web/TestServer.h"

#include <QTest>
#include <QTimer>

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
    void convertsEveryRowAndReportsEachOutcome();
    void checksComeFirst();

private:
    void installTranscoder(WindowFixture& fixture) const;

    TestStream stream_;
    std::unique_ptr<TestServer> server_;
};

void BatchConversionTest::initTestCase()
{
    if (std::string(MIREVAN_TRANSCODER_SOURCE).empty())
        QSKIP("the shop profile names no transcoder file to install");
    QVERIFY(stream_.make());

    server_ = std::make_unique<TestServer>();
    auto& http = server_->server();
    // /ok/ serves the stream; /holes/ lacks segment 2; /stop/ has the transcoder stopped while
    // it waits for segment 1, as closing the window would. (Through the prefetcher the request
    // for segment 1 may come before the transcoder runs: it is stopped once it does.)
    http.Get(R"(/(ok|holes|stop)/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string kind = request.matches[1];
        const std::string name = request.matches[2];
        if ((kind == "holes" && name == "seg002.ts") || (kind == "stop" && name == "seg001.ts")) {
            for (int wait = 0; kind == "stop" && !convert::terminateRunningTranscoder() && wait < 1000; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            response.status = 404;
            response.set_content("File not found", "text/plain");
            return;
        }
        const std::string bytes = stream_.file(name);
        if (bytes.empty()) {
            response.status = 404;
            return;
        }
        response.set_content(bytes, TestStream::contentType(name));
    });
    server_->start();
}

void BatchConversionTest::installTranscoder(WindowFixture& fixture) const
{
    const std::string directory = fixture.run.path() + "/mzbh";
    std::filesystem::create_directory(directory);
    std::filesystem::copy_file(MIREVAN_TRANSCODER_SOURCE, directory + "/M3U8");
    std::filesystem::permissions(directory + "/M3U8", std::filesystem::perms::owner_all);
}

void BatchConversionTest::convertsEveryRowAndReportsEachOutcome()
{
    WindowFixture fixture;
    installTranscoder(fixture);
    TemporaryDirectory output;
    WindowToolkit& toolkit = fixture.toolkit();
    toolkit.setText(Control::编辑框_下载路径, output.path());
    const std::vector<std::pair<std::string, std::string>> rows {
        {server_->url("/ok/index.m3u8"), "第1课：导入/复习?"},
        {server_->url("/ok/index.m3u8"), "第2课"},
        {server_->url("/ok/missing.m3u8"), "不存在"},
        {"/nonexistent/lesson.m3u8", "没有文件"},
        {server_->url("/holes/index.m3u8"), "有缺口"},
        {server_->url("/stop/index.m3u8"), "被停止"},
    };
    // A lesson converted earlier stays whole when its new run is stopped.
    std::ofstream(output.file("被停止.MP4")) << "earlier lesson";
    for (const auto& [link, name] : rows) {
        const int row = toolkit.appendRow();
        toolkit.setCell(row, LessonColumn::link, link);
        toolkit.setCell(row, LessonColumn::fileName, name);
        toolkit.setCell(row, LessonColumn::status, "old status");
    }

    bool disabledDuringBatch = false;
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    QTimer::singleShot(0, [&] { disabledDuringBatch = toolkit.isDisabled(Control::按钮_获取); });
    QTest::mouseClick(fixture.control(Control::按钮_下载), Qt::LeftButton);

    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
    QCOMPARE(fixture.dialogs.boxes()[0].text, QStringLiteral("批量转码已完成！"));
    QVERIFY(disabledDuringBatch);
    for (Control control : {Control::组合框_选择输出格式, Control::编辑框_下载路径, Control::按钮_路径,
             Control::按钮_下载, Control::超级列表框_主页, Control::按钮_获取})
        QVERIFY(!toolkit.isDisabled(control));

    const auto cells = [&](int row) {
        return std::vector<std::string> {toolkit.cell(row, LessonColumn::duration),
            toolkit.cell(row, LessonColumn::progress), toolkit.cell(row, LessonColumn::status)};
    };
    QCOMPARE(cells(0), (std::vector<std::string> {"00:00:04.00", "100%", "转码完成"}));
    QCOMPARE(cells(1), (std::vector<std::string> {"00:00:04.00", "100%", "转码完成"}));
    QCOMPARE(toolkit.cell(2, LessonColumn::status), std::string("数据无效"));
    QCOMPARE(toolkit.cell(3, LessonColumn::status), std::string("地址错误"));
    QCOMPARE(cells(4), (std::vector<std::string> {"00:00:04.00", "100%", "片段缺失"}));
    QCOMPARE(toolkit.cell(5, LessonColumn::status), std::string("转码失败"));

    for (const char* name : {"第1课：导入-复习-.MP4", "第2课.MP4"}) {
        const double seconds = mediaDuration(output.file(name));
        QVERIFY2(seconds > 3.9 && seconds < 4.2, name);
    }
    QCOMPARE(support::readWholeFile(output.file("被停止.MP4")), std::optional<std::string>("earlier lesson"));
    // The lesson with a hole is shorter in content, whatever its time stamps span.
    QVERIFY(
        std::filesystem::file_size(output.file("有缺口.MP4")) < std::filesystem::file_size(output.file("第2课.MP4")));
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
}

QTEST_MAIN(BatchConversionTest)
#include "BatchConversionTest.moc"
