#include "app/DownloadDialog.h"

#include "TemporaryDirectory.h"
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
};

void DownloadDialogTest::downloadsBehindTheDialog()
{
    TestServer server;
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
    timer.start(1);
    QVERIFY(downloadWithProgress(&window, server.url("/file"), directory.file("file")));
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
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const std::string piece(1024, 'y');
                sink.write(piece.data(), piece.size());
                (void)offset;
                return true;
            });
    });
    server.start();
    TemporaryDirectory directory;
    QWidget window;
    QTimer::singleShot(200, [] {
        if (auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()))
            dialog->cancel();
    });
    QVERIFY(!downloadWithProgress(&window, server.url("/slow"), directory.file("slow")));
}

QTEST_MAIN(DownloadDialogTest)
#include "DownloadDialogTest.moc"
