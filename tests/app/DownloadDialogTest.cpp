/*
 * Tests the download that runs behind a modal progress dialog, and the installer prompts built on
 * top of it, with local HTTP servers as the source. app::downloadWithProgress returns only when
 * the download has ended, but processes events meanwhile, so whatever has to happen during it is
 * put on a timer beforehand. The prompts' questions and notices go through the scripted dialogs of
 * a WindowFixture, which need their answers queued before the call.
 */
#include "app/DownloadDialog.h"

#include "TemporaryDirectory.h"
#include "app/InstallPrompts.h"
#include "app/WindowFixture.h"
#include "support/AtomicFile.h"
#include "web/TestServer.h"

#include <QApplication>
#include <QProgressDialog>
#include <QTest>
#include <QTimer>

class DownloadDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void downloadsBehindTheDialog();
    void cancelIsAFailure();
    void installationAsksAndTellsInBoxes();
};

using namespace mirevan;
using support::readWholeFile;

void DownloadDialogTest::downloadsBehindTheDialog()
{
    TestServer server;
    // 3 << 20 is 3,145,728 bytes.
    const std::string body(3 << 20, 'x');
    server.server().Get("/file", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/octet-stream");
    });
    server.start();
    TemporaryDirectory directory;
    QWidget window;
    // The window keeps processing events during the download.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // The test itself runs no event loop, so ticks can only be counted inside
    // downloadWithProgress.
    timer.start(1);
    QVERIFY(app::downloadWithProgress(&window, server.url("/file"), directory.file("file")));
    // An unreadable file counts as size 0 and fails the comparison.
    QCOMPARE(readWholeFile(directory.file("file")).value_or("").size(), body.size());
    QVERIFY(ticks > 0);
}

void DownloadDialogTest::cancelIsAFailure()
{
    TestServer server;
    // A body that trickles in: 100 pieces, 50 ms apart.
    server.server().Get("/slow", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            100 * 1024, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
                // 100 pieces at 50 ms make about 5 seconds in all, so the cancel at 200 ms comes
                // after roughly four pieces, well before the end.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const std::string piece(1024, 'y');
                // Each call adds 1024 bytes whatever the offset, so 100 calls fill the announced
                // length.
                sink.write(piece.data(), piece.size());
                (void)offset;
                return true;
            });
    });
    server.start();
    TemporaryDirectory directory;
    QWidget window;
    // Started before the blocking call, and fired by the events processed within it. If no
    // progress dialog is the active modal widget by then, nothing is cancelled, the download
    // completes and the check below fails.
    QTimer::singleShot(200, [] {
        if (auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()))
            dialog->cancel();
    });
    QVERIFY(!app::downloadWithProgress(&window, server.url("/slow"), directory.file("slow")));
}

void DownloadDialogTest::installationAsksAndTellsInBoxes()
{
    WindowFixture fixture;
    const convert::InstallPrompts prompts = app::installPrompts(fixture.toolkit(), fixture.window.get());

    fixture.dialogs.answerNextBox(app::MessageBoxResult::yes);
    QVERIFY(prompts.confirmInstall());
    fixture.dialogs.answerNextBox(app::MessageBoxResult::no);
    QVERIFY(!prompts.confirmInstall());
    prompts.downloadStarting(); // the progress dialog says to wait: no box
    fixture.dialogs.answerNextBox(app::MessageBoxResult::ok);
    prompts.installed();

    const auto& boxes = fixture.dialogs.boxes();
    // Four prompts were called but only three boxes appear: two questions and the final notice.
    QCOMPARE(boxes.size(), size_t(3));
    QCOMPARE(boxes[0].text, QStringLiteral("亲，检测到未安装转码运行库，是否自动安装？"));
    QCOMPARE(boxes[0].caption, QStringLiteral("温馨提示："));
    QCOMPARE(boxes[0].flags, 36); // Yes and No with the question icon
    QCOMPARE(boxes[2].text, QStringLiteral("安装成功！"));
    QCOMPARE(boxes[2].flags, 64);
    QCOMPARE(boxes[2].caption, QStringLiteral("信息："));

    // The download itself goes behind the progress dialog.
    TestServer server;
    server.server().Get("/M3U8", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("transcoder", "application/octet-stream");
    });
    server.start();
    QVERIFY(prompts.download(server.url("/M3U8"), fixture.run.file("M3U8"), 100));
    // Comparing with a filled optional checks both that the file can be read and that its bytes
    // are right.
    QCOMPARE(readWholeFile(fixture.run.file("M3U8")), std::optional<std::string>("transcoder"));
}

QTEST_MAIN(DownloadDialogTest)
#include "DownloadDialogTest.moc"
