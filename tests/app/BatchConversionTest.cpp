#include "convert/BatchConversion.h"

#include "app/WindowFixture.h"
#include "convert/CommandRunner.h"
#include "convert/TranscoderProcess.h"
#include "support/AtomicFile.h"
#include "web/TestServer.h"

#include <QTest>
#include <QTimer>

#include <filesystem>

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

    TemporaryDirectory stream_;
    std::unique_ptr<TestServer> server_;
};

namespace {

double durationOf(const std::string& file)
{
    std::string output;
    runCaptured({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file},
        [&](std::string_view chunk) { output += chunk; });
    return std::atof(output.c_str());
}

} // namespace

void BatchConversionTest::initTestCase()
{
    if (std::string(MIREVAN_TRANSCODER_SOURCE).empty())
        QSKIP("the shop profile names no transcoder file to install");
    // Four seconds of test picture and tone, H.264 and AAC, in one-second segments.
    const auto made
        = runCaptured({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "4", "-c:v",
                          "libx264", "-g", "10", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                          "-hls_segment_filename", stream_.file("seg%03d.ts"), stream_.file("index.m3u8")},
            [](std::string_view) {});
    QCOMPARE(made, std::optional<int>(0));

    server_ = std::make_unique<TestServer>();
    auto& http = server_->server();
    const std::string directory = stream_.path();
    // /ok/ serves the stream; /holes/ lacks segment 2; /stop/ has the transcoder stopped while
    // it waits for segment 1, as closing the window would.
    http.Get(R"(/(ok|holes|stop)/(.+))", [directory](const httplib::Request& request, httplib::Response& response) {
        const std::string kind = request.matches[1];
        const std::string name = request.matches[2];
        if ((kind == "holes" && name == "seg002.ts") || (kind == "stop" && name == "seg001.ts")) {
            if (kind == "stop")
                terminateRunningTranscoder();
            response.status = 404;
            response.set_content("File not found", "text/plain");
            return;
        }
        const std::string bytes = readWholeFile(directory + "/" + name).value_or("");
        if (bytes.empty()) {
            response.status = 404;
            return;
        }
        response.set_content(bytes, name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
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
    for (const auto& [link, name] : rows) {
        const int row = toolkit.appendRow();
        toolkit.setCell(row, 1, link);
        toolkit.setCell(row, 2, name);
        toolkit.setCell(row, 5, "old status");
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
        return std::vector<std::string> {toolkit.cell(row, 3), toolkit.cell(row, 4), toolkit.cell(row, 5)};
    };
    QCOMPARE(cells(0), (std::vector<std::string> {"00:00:04.00", "100%", "转码完成"}));
    QCOMPARE(cells(1), (std::vector<std::string> {"00:00:04.00", "100%", "转码完成"}));
    QCOMPARE(toolkit.cell(2, 5), std::string("数据无效"));
    QCOMPARE(toolkit.cell(3, 5), std::string("地址错误"));
    QCOMPARE(cells(4), (std::vector<std::string> {"00:00:04.00", "100%", "片段缺失"}));
    QCOMPARE(toolkit.cell(5, 5), std::string("转码失败"));

    for (const char* name : {"第1课：导入-复习-.MP4", "第2课.MP4"}) {
        const double seconds = durationOf(output.file(name));
        QVERIFY2(seconds > 3.9 && seconds < 4.2, name);
    }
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
    toolkit.setCell(row, 1, "x.m3u8");
    toolkit.setCell(row, 4, "50%");
    toolkit.setText(Control::编辑框_下载路径, "/nonexistent/directory");
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->batch().onDownloadClicked();
    QCOMPARE(fixture.dialogs.boxes().back().text, QStringLiteral("当前下载路径不存在！"));
    QCOMPARE(fixture.dialogs.boxes().back().flags, 16);
    QCOMPARE(toolkit.cell(row, 4), std::string()); // the columns were cleared before the test
}

QTEST_MAIN(BatchConversionTest)
#include "BatchConversionTest.moc"
