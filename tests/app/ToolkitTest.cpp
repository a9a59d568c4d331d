/*
 * Checks the window's toolkit and the real dialogs. Toolkit calls go to a WindowFixture with
 * scripted dialogs, from the window's thread or from workers whose calls are served while that
 * thread sits in an event loop. The dialog cases use a plain Dialogs instead: a timer set before
 * the blocking call fires inside the box's own loop, reads the box and answers it, and the checks
 * follow once the call has returned. Cases with a _data slot run once for each of its rows.
 */
#include "app/WindowFixture.h"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace mirevan;
using app::Control;
using app::LessonColumn;
namespace MessageBoxFlags = app::MessageBoxFlags;
using app::Dialogs;
using app::WindowToolkit;

// Lets these types be columns of a test table, which keeps its values by meta type.
Q_DECLARE_METATYPE(QMessageBox::Icon)
Q_DECLARE_METATYPE(QMessageBox::StandardButton)
Q_DECLARE_METATYPE(QList<QMessageBox::StandardButton>)

class ToolkitTest : public QObject
{
    Q_OBJECT

private slots:
    void workersRunOnTheWindowThreadWhileItWaitsInANestedLoop();
    void propertiesOfControls();
    void pictureFromBmpBytes();
    void messageBoxesFollowTheWindowsFlags_data();
    void messageBoxesFollowTheWindowsFlags();
    void choiceBoxesAnswerByTheirOwnButtons_data();
    void choiceBoxesAnswerByTheirOwnButtons();
};

void ToolkitTest::workersRunOnTheWindowThreadWhileItWaitsInANestedLoop()
{
    WindowFixture fixture;
    WindowToolkit& toolkit = fixture.toolkit();
    constexpr int workers = 4;
    constexpr int rowsEach = 25;
    // One Yes (5) for each worker, queued before a thread starts. A box without an answer would
    // fail the test.
    for (int i = 0; i < workers; ++i)
        fixture.dialogs.answerNextBox(5);

    // The window's thread waits in a nested event loop, as it does in a modal dialog or a batch.
    QEventLoop loop;
    // Counts the workers still at work. The one that takes it from 1 to 0 ends the loop.
    std::atomic<int> running = workers;
    std::atomic<int> yesAnswers = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < rowsEach; ++i) {
                // Other workers append in between, so each keeps to the row number it was given
                // and doesn't assume that its rows are adjacent.
                const int row = toolkit.appendRow();
                toolkit.setCell(row, LessonColumn::lectureTime, std::to_string(w));
                toolkit.setCell(row, LessonColumn::fileName, "第" + std::to_string(i) + "课");
            }
            toolkit.setText(Control::标签1, "worker " + std::to_string(w));
            toolkit.update();
            toolkit.pumpPendingInput(); // does nothing off the window's thread
            if (toolkit.messageBox("完成", MessageBoxFlags::yesNo | MessageBoxFlags::question) == 5)
                ++yesAnswers;
            // Queued, so that quit() runs on the thread that owns the loop and not on this worker.
            if (--running == 0)
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    }
    QTimer::singleShot(20000, &loop, &QEventLoop::quit); // a deadlock fails instead of hanging
    loop.exec();
    const bool finished = running == 0;
    // Joining a stuck worker would hang the test, and destroying a thread that is still joinable
    // ends the program, so they are detached before the failure returns.
    if (!finished) {
        for (std::thread& thread : threads)
            thread.detach();
        QFAIL("workers did not finish: a toolkit call deadlocked");
    }
    for (std::thread& thread : threads)
        thread.join();

    // 4 workers with 25 rows each: 100 rows, none lost.
    QCOMPARE(toolkit.rowCount(), workers * rowsEach);
    // Counts rows by the worker number in their first written cell. A cell that landed in another
    // worker's row would make one count 26 and another 24.
    std::vector<int> perWorker(workers);
    for (int row = 0; row < toolkit.rowCount(); ++row)
        ++perWorker.at(std::stoi(toolkit.cell(row, LessonColumn::lectureTime)));
    QCOMPARE(perWorker, std::vector<int>(workers, rowsEach));
    QCOMPARE(yesAnswers.load(), workers);
    QCOMPARE(fixture.dialogs.boxes().size(), size_t(workers));
    for (const auto& box : fixture.dialogs.boxes())
        QVERIFY(box.onWindowThread);
    // Which worker wrote last is open, so only the common start of the text is checked.
    QVERIFY(fixture.toolkit().text(Control::标签1).starts_with("worker "));
}

void ToolkitTest::propertiesOfControls()
{
    WindowFixture fixture;
    WindowToolkit& toolkit = fixture.toolkit();

    toolkit.setVisible(Control::外形框1, true);
    QVERIFY(toolkit.isVisible(Control::外形框1));
    // The widget itself counts as visible only if its parents are too, which holds because the
    // fixture has shown the window.
    QVERIFY(fixture.control(Control::外形框1)->isVisible());
    toolkit.setVisible(Control::外形框1, false);
    QVERIFY(!toolkit.isVisible(Control::外形框1));
    QVERIFY(toolkit.isVisible(Control::标签8)); // hidden with its panel, but not hidden itself

    toolkit.setDisabled(Control::按钮_登录, true);
    QVERIFY(toolkit.isDisabled(Control::按钮_登录));
    // The toolkit speaks of disabled, the widget of enabled: the two must be opposite.
    QVERIFY(!fixture.control(Control::按钮_登录)->isEnabled());
    // Text goes out and back through a button, an edit box and a label, with Chinese characters to
    // show that UTF-8 survives the way.
    toolkit.setText(Control::按钮_登录, "已登录");
    QCOMPARE(toolkit.text(Control::按钮_登录), std::string("已登录"));
    toolkit.setText(Control::编辑框_下载路径, "/srv/视频");
    QCOMPARE(toolkit.text(Control::编辑框_下载路径), std::string("/srv/视频"));
    toolkit.setText(Control::标签8, "请用微信扫码");
    QCOMPARE(toolkit.text(Control::标签8), std::string("请用微信扫码"));
}

void ToolkitTest::pictureFromBmpBytes()
{
    WindowFixture fixture;
    // One bit per pixel, each an index into two colours: 1 is white and 0 black. Filled with 1,
    // the image is white but for the corner set to 0. That one odd pixel also shows a picture that
    // came out flipped or inverted.
    QImage code(21, 21, QImage::Format_Mono);
    code.fill(1);
    code.setPixel(0, 0, 0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(code.save(&buffer, "BMP"));

    fixture.toolkit().setPicture(Control::图片框1, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    const QPixmap shown = fixture.control<QLabel>(Control::图片框1)->pixmap();
    QCOMPARE(shown.size(), QSize(21, 21));
    QCOMPARE(shown.toImage().pixelColor(0, 0), QColor(Qt::black));
    QCOMPARE(shown.toImage().pixelColor(1, 0), QColor(Qt::white));

    // No bytes at all clear the picture.
    fixture.toolkit().setPicture(Control::图片框1, {});
    QVERIFY(fixture.control<QLabel>(Control::图片框1)->pixmap().isNull());
}

void ToolkitTest::messageBoxesFollowTheWindowsFlags_data()
{
    // The flags are a sum of an icon and a button set: 16 error, 32 question, 48 warning, 64
    // information, plus 4 for Yes and No. So 20 is 16 + 4, an error with Yes and No, and 36 is 32
    // + 4. The result is 0 for a lone OK, 5 for Yes and 6 for No.
    QTest::addColumn<int>("flags");
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::addColumn<QList<QMessageBox::StandardButton>>("buttons");
    QTest::addColumn<QMessageBox::StandardButton>("click"); // NoButton: the default button, by Return
    QTest::addColumn<int>("result");

    using B = QMessageBox::StandardButton;
    QTest::newRow("0 plain") << 0 << QMessageBox::NoIcon << QList<B> {B::Ok} << B::NoButton << 0;
    QTest::newRow("16 error") << 16 << QMessageBox::Critical << QList<B> {B::Ok} << B::NoButton << 0;
    QTest::newRow("48 warning") << 48 << QMessageBox::Warning << QList<B> {B::Ok} << B::NoButton << 0;
    QTest::newRow("64 information") << 64 << QMessageBox::Information << QList<B> {B::Ok} << B::NoButton << 0;
    QTest::newRow("20 yes by default") << 20 << QMessageBox::Critical << QList<B> {B::Yes, B::No} << B::NoButton << 5;
    QTest::newRow("20 no") << 20 << QMessageBox::Critical << QList<B> {B::Yes, B::No} << B::No << 6;
    QTest::newRow("36 question") << 36 << QMessageBox::Question << QList<B> {B::Yes, B::No} << B::Yes << 5;
}

void ToolkitTest::messageBoxesFollowTheWindowsFlags()
{
    QFETCH(int, flags);
    QFETCH(QMessageBox::Icon, icon);
    QFETCH(QList<QMessageBox::StandardButton>, buttons);
    QFETCH(QMessageBox::StandardButton, click);
    QFETCH(int, result);

    // The real dialogs, answered through the box itself.
    Dialogs dialogs;
    QWidget parent;
    QString title;
    QString text;
    QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> shownButtons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // Must be set before messageBox(), which blocks until the box is answered. The timer fires in
    // the box's own event loop, the one time at which the box can be found and read.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        title = box->windowTitle();
        text = box->text();
        shownIcon = box->icon();
        for (QAbstractButton* button : box->buttons())
            shownButtons.append(box->standardButton(button));
        // The order of buttons in a box depends on the platform's style. Sorted by value, Yes
        // comes before No, as in the table.
        std::sort(shownButtons.begin(), shownButtons.end());
        defaultButton = box->standardButton(box->defaultButton());
        // Return goes to the box and not to a button, so it tests which one is the default.
        if (click == QMessageBox::NoButton)
            QTest::keyClick(box, Qt::Key_Return);
        else
            box->button(click)->click();
    });
    const int answer = dialogs.messageBox(&parent, QStringLiteral("转码器不完整"), flags, QStringLiteral("信息："));

    QCOMPARE(title, QStringLiteral("信息："));
    QCOMPARE(text, QStringLiteral("转码器不完整"));
    QCOMPARE(shownIcon, icon);
    QCOMPARE(shownButtons, buttons);
    QCOMPARE(defaultButton, buttons.front()); // Yes, where there is one
    QCOMPARE(answer, result);
}

void ToolkitTest::choiceBoxesAnswerByTheirOwnButtons_data()
{
    // The result is the index in the list of buttons: 0 for 继续下载, 1 for 停止并退出. Default and escape
    // button are both 0, so the two keys give 0 and only the click gives 1.
    QTest::addColumn<int>("key"); // 0: a click on 停止并退出
    QTest::addColumn<int>("result");
    QTest::newRow("Return: the default") << int(Qt::Key_Return) << 0;
    QTest::newRow("Escape: its own button") << int(Qt::Key_Escape) << 0;
    QTest::newRow("a click") << 0 << 1;
}

void ToolkitTest::choiceBoxesAnswerByTheirOwnButtons()
{
    QFETCH(int, key);
    QFETCH(int, result);
    Dialogs dialogs;
    QWidget parent;
    QStringList shownButtons;
    QString title;
    QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        title = box->windowTitle();
        shownIcon = box->icon();
        QAbstractButton* stop = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            shownButtons.append(button->text());
            // Found by the start of its text, since the label also carries the shortcut (&Q).
            if (button->text().startsWith(QStringLiteral("停止")))
                stop = button;
        }
        if (key == 0)
            stop->click();
        else
            QTest::keyClick(box, Qt::Key(key));
    });
    // Blocks until the timer above has answered the box.
    const int answer = dialogs.choiceBox(&parent,
        {.text = "正在下载",
            .icon = app::MessageBoxFlags::question,
            .buttons = {"继续下载", "停止并退出(&Q)"},
            .defaultButton = 0,
            .escapeButton = 0,
            .caption = "温馨提示："});
    QCOMPARE(title, QStringLiteral("温馨提示："));
    QCOMPARE(shownIcon, QMessageBox::Question);
    // Sorted by character code, which puts 停 before 继 whatever order the box lays its buttons in.
    std::sort(shownButtons.begin(), shownButtons.end());
    QCOMPARE(shownButtons, (QStringList {QStringLiteral("停止并退出(&Q)"), QStringLiteral("继续下载")}));
    QCOMPARE(answer, result);
}

QTEST_MAIN(ToolkitTest)
#include "ToolkitTest.moc"
