#include "app/BatchPresenter.h"
#include "app/BatchTray.h"
#include "app/RequestHold.h"
#include "app/WindowFixture.h"
#include "convert/TestStream.h"
#include "convert/TranscoderInstaller.h"
#include "desktop/TestBus.h"
#include "web/TestServer.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

using namespace mirevan;
using app::Control;
using app::LessonColumn;

// The window on a desktop with a tray: an X server (Xvfb) and, on a session bus of the test's
// own, a StatusNotifierWatcher with a host, as a desktop's panel offers it.
class TrayTest : public QObject
{
    Q_OBJECT

public:
    explicit TrayTest(TestBus& bus)
        : bus_(bus)
    { }

private slots:
    void initTestCase();
    void cleanup() { hold_.reset(); } // a failed case leaves no request held
    void aCloseCanHideTheWindowInTheTrayWhileTheBatchGoesOn();

private:
    TestBus& bus_;
    TestStream stream_;
    TemporaryDirectory output_;
    // Segment 1 is held until released, like a slow network, after `onHold_` ran.
    std::function<void()> onHold_;
    RequestHold hold_;
    std::unique_ptr<TestServer> server_;
};

void TrayTest::initTestCase()
{
    if (std::string(MIREVAN_TRANSCODER_SOURCE).empty())
        QSKIP("the shop profile names no transcoder file to install");
    QVERIFY(stream_.make());
    server_ = std::make_unique<TestServer>();
    server_->server().Get(R"(/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string name = request.matches[1];
        if (name == "seg001.ts") {
            if (auto action = std::exchange(onHold_, nullptr))
                QMetaObject::invokeMethod(qApp, std::move(action), Qt::QueuedConnection);
            hold_.wait();
        }
        response.set_content(stream_.file(name), TestStream::contentType(name));
    });
    server_->start();
}

void TrayTest::aCloseCanHideTheWindowInTheTrayWhileTheBatchGoesOn()
{
    QVERIFY(app::BatchTray::available());
    WindowFixture fixture;
    const std::string directory = convert::transcoderDirectory(fixture.places.data);
    std::filesystem::create_directories(directory);
    std::filesystem::copy_file(MIREVAN_TRANSCODER_SOURCE, directory + "/M3U8");
    std::filesystem::permissions(directory + "/M3U8", std::filesystem::perms::owner_all);
    app::WindowToolkit& toolkit = fixture.toolkit();
    toolkit.setText(Control::编辑框_下载路径, output_.path());
    const int row = toolkit.appendRow();
    toolkit.setCell(row, LessonColumn::link, server_->url("/index.m3u8"));
    toolkit.setCell(row, LessonColumn::fileName, "一");
    QVERIFY(!fixture.window->tray().shown());

    // At the held segment: a close, answered 最小化到托盘. Once the tray has the item, its
    // tooltip is read and the segment comes.
    QStringList question;
    bool hidden = false;
    bool trayShown = false;
    QString toolTip;
    onHold_ = [&] {
        fixture.window->close();
        question = fixture.dialogs.boxes().back().buttons;
        hidden = !fixture.window->isVisible();
        trayShown = fixture.window->tray().shown();
        std::function<void()> readToolTip;
        readToolTip = [&] {
            if (!fixture.window->tray().toolTip().contains(QStringLiteral("第1/1节"))) {
                QTimer::singleShot(5, readToolTip);
                return;
            }
            toolTip = fixture.window->tray().toolTip();
            hold_.release();
        };
        readToolTip();
    };
    fixture.dialogs.answerNextBox(1); // the close question
    fixture.dialogs.answerNextBox(0); // the end box
    fixture.window->batch().onDownloadClicked();

    QCOMPARE(question,
        (QStringList {QStringLiteral("继续下载"), QStringLiteral("最小化到托盘"), QStringLiteral("停止并退出(&Q)")}));
    QVERIFY(hidden);
    QVERIFY(trayShown);
    QVERIFY2(toolTip.startsWith(QStringLiteral("Mirevan\n第1/1节")), qPrintable(toolTip));
    QCOMPARE(bus_.trayItems(1).size(), size_t(1));
    // The batch completed behind the hidden window, and the desktop was told.
    QCOMPARE(toolkit.cell(row, LessonColumn::status), std::string("转码完成"));
    QCOMPARE(fixture.endProgramCalls, 0);
    QVERIFY(fixture.dialogs.boxes().back().text.startsWith(QStringLiteral("批量转码已完成！")));
    QCOMPARE(bus_.notifications(1).size(), size_t(1));
    QCOMPARE(bus_.notifications()[0][0], std::string("批量转码已完成！"));

    // The icon stays while the window is hidden; its menu brings the window back.
    QVERIFY(fixture.window->tray().shown());
    const QList<QAction*> items = fixture.window->tray().menu().actions();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items[0]->text(), QStringLiteral("显示窗口"));
    QCOMPARE(items[1]->text(), QStringLiteral("停止下载"));
    QVERIFY(!items[1]->isEnabled());
    QCOMPARE(items[2]->text(), QStringLiteral("退出"));
    items[0]->trigger();
    QVERIFY(fixture.window->isVisible());
    QVERIFY(!fixture.window->tray().shown());
}

namespace {

// An X server of the test's own (Xvfb on a free display), DISPLAY naming it while it runs.
class XServer
{
public:
    XServer()
    {
        // The write end alone is inherited, under its own number (no other thread runs yet to
        // inherit it too).
        int display[2];
        if (::pipe2(display, O_CLOEXEC) != 0 || ::fcntl(display[1], F_SETFD, 0) != 0)
            return;
        const std::string displayFd = std::to_string(display[1]);
        const char* arguments[]
            = {"Xvfb", "-displayfd", displayFd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
        const bool spawned
            = ::posix_spawnp(&server_, "Xvfb", nullptr, nullptr, const_cast<char* const*>(arguments), environ) == 0;
        ::close(display[1]);
        // It writes its display's number and a line end once it takes connections.
        std::string number;
        char digit = 0;
        while (spawned && ::read(display[0], &digit, 1) == 1 && digit != '\n')
            number += digit;
        ::close(display[0]);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
            ready_ = ::setenv("DISPLAY", (":" + number).c_str(), 1) == 0;
    }
    ~XServer()
    {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ready() const { return ready_; }

private:
    pid_t server_ = 0;
    bool ready_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    // The X server and the bus first: Qt connects to both once, as the application starts.
    XServer display;
    TestBus bus;
    if (!display.ready() || !bus.ready() || !bus.serve(false, true, false, true))
        return 1;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication application(argc, argv);
    TrayTest test(bus);
    return QTest::qExec(&test, argc, argv);
}

#include "TrayTest.moc"
