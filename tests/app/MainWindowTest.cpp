/*
 * Checks the main window by its outward results: the place and caption of its controls, the
 * colours of painted pixels, and what clicks, keys and drops lead to. Each test builds a
 * WindowFixture of its own and mostly reaches a control by its Control value, as a widget for Qt
 * properties or through the toolkit for text, state and list cells. Boxes and the folder chooser
 * take their answers from queues that a test fills before it triggers the action. Palette and
 * style sheet belong to the application and outlive a fixture, so the test for the dark skin sets
 * the light palette again and looks at a second window.
 */
#include "account/StoredCookie.h"
#include "app/ImportPresenter.h"
#include "app/LessonListView.h"
#include "app/WindowFixture.h"

#include <QAccessible>
#include <QDropEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QUrl>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace mirevan;
using app::Control;
using app::LessonColumn;
namespace MessageBoxResult = app::MessageBoxResult;
using app::controlName;
using app::LessonListView;
using app::MainWindow;
using app::WindowMenu;
using app::WindowToolkit;

// Makes Control usable as a column type in the test tables. The macro stands at global scope and
// therefore takes the full name.
Q_DECLARE_METATYPE(mirevan::app::Control)

class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void controlsMatchTheForm_data();
    void controlsMatchTheForm();
    void windowAndStartState();
    void gradesFormOneGroup();
    void flatButtonsPaintTheirColours_data();
    void flatButtonsPaintTheirColours();
    void storedCookieIsReadAtCreation();
    void folderChooserSetsTheDownloadDirectory();
    void droppedFilesReachTheDropHandler();
    void droppedLinkFileFillsTheList();
    void everyControlIsNamedForAssistiveTechnology();
    void theMainActionsHaveKeys();
    void aDarkDesktopGetsTheDarkSkin();
    void noCaptionIsClipped();
};

// One row for each control, named after it, so a failure tells which control is wrong. Geometry is
// relative to the parent: 标签8 at 33,163 inside 外形框1 at 308,129 lies at 341,292 in the window.
void MainWindowTest::controlsMatchTheForm_data()
{
    QTest::addColumn<Control>("control");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("visible");

    const auto row
        = [](Control control, const char* kind, const char* parent, QRect geometry, const char* text, bool visible) {
              QTest::newRow(controlName(control)) << control << QString::fromUtf8(kind) << QString::fromUtf8(parent)
                                                  << geometry << QString::fromUtf8(text) << visible;
          };
    row(Control::分组框2, "QGroupBox", "MainWindow", {19, 13, 757, 37}, "", true);
    // Created with no stored session: the check's answer is the caption.
    row(Control::按钮_登录, "QPushButton", "分组框2", {13, 10, 80, 24}, "请登录", true);
    row(Control::单选框1, "QRadioButton", "分组框2", {110, 10, 64, 24}, "一年级", true);
    row(Control::单选框2, "QRadioButton", "分组框2", {202, 10, 64, 24}, "二年级", true);
    row(Control::单选框3, "QRadioButton", "分组框2", {286, 10, 64, 24}, "三年级", true);
    row(Control::单选框4, "QRadioButton", "分组框2", {378, 10, 64, 24}, "四年级", true);
    row(Control::单选框5, "QRadioButton", "分组框2", {462, 10, 64, 24}, "五年级", true);
    row(Control::单选框6, "QRadioButton", "分组框2", {553, 10, 64, 24}, "六年级", true);
    row(Control::按钮_获取, "QPushButton", "分组框2", {662, 10, 80, 24}, "获取课程", true);
    // The meta-object reports a class with its namespace, so the kind is written in full here,
    // unlike Qt's own classes.
    row(Control::超级列表框_主页, "mirevan::app::LessonListView", "MainWindow", {19, 64, 757, 424}, "", true);
    row(Control::外形框1, "QFrame", "MainWindow", {308, 129, 176, 200}, "", false);
    // Expected as visible although its panel is hidden: the toolkit has to report the control's
    // own setting. QWidget::isVisible() would say false for any child of a hidden parent.
    row(Control::图片框1, "QLabel", "外形框1", {11, 8, 150, 150}, "", true);
    row(Control::标签8, "QLabel", "外形框1", {33, 163, 107, 24}, "", true);
    row(Control::分组框1, "QGroupBox", "MainWindow", {20, 490, 757, 33}, "", true);
    row(Control::标签1, "QLabel", "分组框1", {305, 8, 444, 24}, "", true);
    row(Control::按钮_设置, "QPushButton", "分组框1", {8, 5, 60, 24}, "设置", true);
    row(Control::标签_设置, "QLabel", "分组框1", {76, 8, 220, 24}, "", true);
    row(Control::透明标签_当前下载路径, "QLabel", "MainWindow", {24, 535, 88, 18}, "当前下载目录：", true);
    // A placeholder, since the path is known only once the fixture exists; controlsMatchTheForm
    // puts the real one in.
    row(Control::编辑框_下载路径, "QLineEdit", "MainWindow", {113, 534, 391, 20}, "<download directory>", true);
    row(Control::按钮_路径, "QPushButton", "MainWindow", {531, 530, 85, 28}, "保存目录", true);
    row(Control::按钮_下载, "QPushButton", "MainWindow", {677, 530, 85, 28}, "下载课程", true);
}

void MainWindowTest::controlsMatchTheForm()
{
    QFETCH(Control, control);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, visible);

    WindowFixture fixture;
    QWidget* widget = fixture.control(control);
    // QVERIFY leaves the test on failure, so a missing control is reported here and not
    // dereferenced below.
    QVERIFY(widget != nullptr);
    // Object names equal control names, which is what lets the parent column be compared by name.
    QCOMPARE(widget->objectName(), QString::fromUtf8(controlName(control)));
    QCOMPARE(QString::fromUtf8(widget->metaObject()->className()), kind);
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(widget->geometry(), geometry);
    if (text == QStringLiteral("<download directory>"))
        text = QString::fromStdString(fixture.places.downloads);
    QCOMPARE(QString::fromStdString(fixture.toolkit().text(control)), text);
    QCOMPARE(fixture.toolkit().isVisible(control), visible);
    // Holds for each row, the login button included: at the start no control is disabled.
    QVERIFY(!fixture.toolkit().isDisabled(control));
}

void MainWindowTest::windowAndStartState()
{
    WindowFixture fixture;
    MainWindow& window = *fixture.window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Mirevan"));
    QCOMPARE(window.size(), QSize(798, 597));
    // Equal minimum and maximum sizes are what keeps the user from resizing the window.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QCOMPARE(window.pos(), QPoint(50, 50));

    WindowToolkit& toolkit = fixture.toolkit();
    QVERIFY(toolkit.isChecked(Control::单选框1));
    for (Control other : {Control::单选框2, Control::单选框3, Control::单选框4, Control::单选框5, Control::单选框6})
        QVERIFY(!toolkit.isChecked(other));

    QCOMPARE(fixture.control(Control::标签1)->palette().color(QPalette::WindowText), QColor(0, 0, 0));
    QCOMPARE(fixture.control(Control::标签8)->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QVERIFY(fixture.control<QLabel>(Control::图片框1)->hasScaledContents());
    QVERIFY(fixture.control<QLabel>(Control::图片框1)->pixmap().isNull());
    QCOMPARE(toolkit.rowCount(), 0);

    // The QR panel lies above the list it overlaps.
    const QObjectList& children = window.children();
    // Qt paints siblings in the order of the child list, the last on top, so a higher index means
    // that the panel covers the list.
    QVERIFY(children.indexOf(fixture.control(Control::外形框1))
        > children.indexOf(fixture.control(Control::超级列表框_主页)));

    QMenu& menu = window.menu(WindowMenu::C);
    QCOMPARE(menu.title(), QStringLiteral("C"));
    QStringList items;
    for (const QAction* action : menu.actions())
        items.append(action->text());
    // Compared as an ordered list: a new, missing or moved menu entry fails here.
    QCOMPARE(items,
        QStringList({QStringLiteral("复制M3U8地址"), QStringLiteral("复制文件名称"), QStringLiteral("复制时长"),
            QStringLiteral("清空列表"), QStringLiteral("重新下载"), QStringLiteral("打开下载目录")}));
    QVERIFY(!menu.isVisible());

    // Starting writes nothing into the places for its files.
    QCOMPARE(QDir(QString::fromStdString(fixture.run.path())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList());
}

void MainWindowTest::gradesFormOneGroup()
{
    WindowFixture fixture;
    // Radio buttons with the same parent exclude each other in Qt. Both ways of checking one are
    // tried, first the user's click and then the toolkit's setChecked; each has to clear the
    // former choice.
    QTest::mouseClick(fixture.control(Control::单选框3), Qt::LeftButton);
    QVERIFY(fixture.toolkit().isChecked(Control::单选框3));
    QVERIFY(!fixture.toolkit().isChecked(Control::单选框1));
    fixture.toolkit().setChecked(Control::单选框6, true);
    QVERIFY(fixture.toolkit().isChecked(Control::单选框6));
    QVERIFY(!fixture.toolkit().isChecked(Control::单选框3));
}

void MainWindowTest::flatButtonsPaintTheirColours_data()
{
    QTest::addColumn<Control>("button");
    QTest::addColumn<QColor>("normal");
    QTest::addColumn<QColor>("hover");
    QTest::addColumn<QColor>("pressed");
    QTest::newRow("按钮_路径") << Control::按钮_路径 << QColor(88, 48, 224) << QColor(118, 85, 230)
                               << QColor(90, 49, 176);
    QTest::newRow("按钮_下载") << Control::按钮_下载 << QColor(229, 107, 104) << QColor(235, 128, 125)
                               << QColor(223, 88, 85);
}

void MainWindowTest::flatButtonsPaintTheirColours()
{
    QFETCH(Control, button);
    QFETCH(QColor, normal);
    QFETCH(QColor, hover);
    QFETCH(QColor, pressed);

    WindowFixture fixture;
    auto* widget = fixture.control<QPushButton>(button);
    QTest::mouseMove(fixture.window.get(), QPoint(1, 1)); // away from the buttons
    // Pixel 2,2 lies near the corner, away from the centred caption, so it shows the fill colour.
    // Each call paints the button anew and sees its current state.
    const auto corner = [widget] { return widget->grab().toImage().pixelColor(2, 2); };
    QCOMPARE(corner(), normal);

    // The caption is drawn in white.
    const QImage image = widget->grab().toImage();
    // Only pure white counts. Smoothed glyph edges are mixed with the fill, so a match needs a
    // pixel that lies wholly inside a stroke; one is enough.
    bool white = false;
    for (int y = 0; y < image.height() && !white; ++y)
        for (int x = 0; x < image.width() && !white; ++x)
            white = image.pixelColor(x, y) == QColor(Qt::white);
    QVERIFY(white);

    QTest::mouseMove(widget, widget->rect().center());
    // The move reaches the button through the event loop, hence the retry.
    QTRY_COMPARE(corner(), hover);
    QTest::mousePress(widget, Qt::LeftButton, {}, widget->rect().center());
    // Compared while the mouse button is still down; the release further on ends this state and
    // completes a click.
    QCOMPARE(corner(), pressed);
    // The release sets off the button's real action, so the answers for what it opens are queued
    // first, according to the button.
    if (button == Control::按钮_路径) {
        fixture.dialogs.answerNextFolder(QString()); // the click opens the folder chooser
    } else {
        fixture.dialogs.answerNextBox(MessageBoxResult::no); // the click starts a batch: no transcoder
        fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    }
    QTest::mouseRelease(widget, Qt::LeftButton, {}, widget->rect().center());

    // QFontInfo tells which font is really used after substitution, while QFont would only repeat
    // the request. So either of the two families may turn up, depending on the machine.
    const QFontInfo font(widget->font());
    QCOMPARE(font.pixelSize(), 15);
    QCOMPARE(font.weight(), static_cast<int>(QFont::Normal));
    QVERIFY2(font.family() == QStringLiteral("Microsoft YaHei") || font.family() == QStringLiteral("Noto Sans CJK SC"),
        qPrintable(font.family()));
}

void MainWindowTest::storedCookieIsReadAtCreation()
{
    WindowFixture fixture(false);
    QVERIFY(account::writeStoredCookie(fixture.places.config, "ko_token=t1; uid=7"));
    // Still empty although the file is written: nothing is read before the creation step.
    QCOMPARE(fixture.sessionCookie.get(), std::string());
    fixture.dialogs.answerNextBox(MessageBoxResult::no);
    fixture.window->onMainWindowCreated();
    // Compared straight after the call, with no wait for the account: reading the stored cookie is
    // part of the creation step and does not depend on the shop's answer.
    QCOMPARE(fixture.sessionCookie.get(), std::string("ko_token=t1; uid=7"));
}

void MainWindowTest::folderChooserSetsTheDownloadDirectory()
{
    WindowFixture fixture;
    // The space and the Chinese characters make sure that the path gets into the field unchanged.
    fixture.dialogs.answerNextFolder(QStringLiteral("/srv/课程 视频"));
    QTest::mouseClick(fixture.control(Control::按钮_路径), Qt::LeftButton);
    QCOMPARE(fixture.toolkit().text(Control::编辑框_下载路径), std::string("/srv/课程 视频"));

    // An empty answer stands for cancelling, which has to leave the former path in the field.
    fixture.dialogs.answerNextFolder(QString()); // cancelled
    QTest::mouseClick(fixture.control(Control::按钮_路径), Qt::LeftButton);
    QCOMPARE(fixture.toolkit().text(Control::编辑框_下载路径), std::string("/srv/课程 视频"));

    // Two titles prove that the second click opened the chooser as well. Without this the
    // cancelled case would also pass if the click did nothing.
    QCOMPARE(fixture.dialogs.folderTitles(), std::vector<QString>(2, QStringLiteral("请选择目录")));
}

void MainWindowTest::droppedFilesReachTheDropHandler()
{
    WindowFixture fixture;
    std::vector<std::string> received;
    int drops = 0;
    fixture.toolkit().setDropHandler(Control::超级列表框_主页, [&](const std::vector<std::string>& paths) {
        received = paths;
        ++drops;
    });

    // In Qt's scrolling views drag and drop events arrive at the viewport and not at the view
    // itself.
    QWidget* target = fixture.control<LessonListView>(Control::超级列表框_主页)->viewport();
    // Plays a drop as Qt delivers it: enter first, and the drop only if the enter was accepted.
    // The events merely point to the mime data; that works with a local object because sendEvent
    // returns after they are handled. The result tells whether the target took the drop.
    const auto drop = [target](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &dropped);
        return dropped.isAccepted();
    };

    // Local files and a web link are mixed: the link has to be left out and the two files keep
    // their order.
    QVERIFY(drop({QUrl::fromLocalFile(QStringLiteral("/tmp/课程 列表.txt")), QUrl(QStringLiteral("https://x.test/a")),
        QUrl::fromLocalFile(QStringLiteral("/tmp/b.txt"))}));
    QCOMPARE(drops, 1);
    QCOMPARE(received, (std::vector<std::string> {"/tmp/课程 列表.txt", "/tmp/b.txt"}));

    // Nothing local to hand over: the drop is refused.
    QVERIFY(!drop({QUrl(QStringLiteral("https://x.test/a"))}));
    // The count shows that the handler was not called again; the received list would still hold
    // the earlier paths either way.
    QCOMPARE(drops, 1);
}

void MainWindowTest::droppedLinkFileFillsTheList()
{
    WindowFixture fixture;
    const std::string path = fixture.run.file("课程.txt");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the drop makes the importer read it. Each line holds an address and a title, parted
    // by four hyphens.
    std::ofstream(path) << "https://v.test/1.m3u8----第1课：导入\nhttps://v.test/2.m3u8----第2课\n";
    // Queued before the drop, because the import reports its result in a box.
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);

    QWidget* target = fixture.control<LessonListView>(Control::超级列表框_主页)->viewport();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
    QDragEnterEvent enter(target->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(target->rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // The retry keeps the event loop running, so that the thread's result can get to the window.
    // The list is read only after the importer is done.
    QTRY_VERIFY(!fixture.window->importer().busy()); // read on a thread of its own

    QCOMPARE(fixture.toolkit().rowCount(), 2);
    // Rows count from 0, so row 1 is the second line of the file.
    QCOMPARE(fixture.toolkit().cell(1, LessonColumn::lectureTime), std::string("2"));
    // The full-width colon of the title has to stay in the file name cell.
    QCOMPARE(fixture.toolkit().cell(0, LessonColumn::fileName), std::string("第1课：导入"));
    QCOMPARE(fixture.dialogs.boxes().back().text, QStringLiteral("导入成功！"));
}

void MainWindowTest::everyControlIsNamedForAssistiveTechnology()
{
    WindowFixture fixture;
// The control list calls the macro it is given once for each name, so 按钮_登录 becomes
// "Control::按钮_登录,". The commas make an initializer list, and a control added to the list is
// tested with no change here.
#define MIREVAN_CONTROL_VALUE(name) Control::name,
    for (const Control control : {MIREVAN_CONTROLS(MIREVAN_CONTROL_VALUE)}) {
        // This is the interface that screen readers ask. A control without a caption of its own,
        // such as the lesson list, needs a name set for it or the check for an empty name fails.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(fixture.control(control));
        QVERIFY2(accessible != nullptr, controlName(control));
        QVERIFY2(!accessible->text(QAccessible::Name).isEmpty(), controlName(control));
    }
#undef MIREVAN_CONTROL_VALUE
    // The path field is announced by its label.
    QCOMPARE(
        fixture.control<QLabel>(Control::透明标签_当前下载路径)->buddy(), fixture.control(Control::编辑框_下载路径));
    QCOMPARE(QAccessible::queryAccessibleInterface(fixture.control(Control::超级列表框_主页))->text(QAccessible::Name),
        QStringLiteral("课程列表"));
}

void MainWindowTest::theMainActionsHaveKeys()
{
    WindowFixture fixture;
    fixture.window->activateWindow();
    // Qt hands shortcuts only to the active window, so the keys below would have no effect before
    // this.
    QVERIFY(QTest::qWaitForWindowActive(fixture.window.get()));
    QCOMPARE(fixture.control(Control::按钮_下载)->toolTip(), QStringLiteral("下载课程 / 停止下载 (Ctrl+D)"));
    QCOMPARE(fixture.control(Control::按钮_获取)->toolTip(), QStringLiteral("获取课程 (Ctrl+R)"));
    QCOMPARE(fixture.control(Control::按钮_设置)->toolTip(), QStringLiteral("设置 (Ctrl+,)"));
    // Ctrl+D clicks the download button: on an empty list it says what to do first.
    fixture.dialogs.answerNextBox(app::MessageBoxResult::no); // no transcoder
    // The second answer is for the message that follows the refused transcoder question; its text
    // is compared below.
    fixture.dialogs.answerNextBox(app::MessageBoxResult::ok);
    QTest::keyClick(fixture.window.get(), Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(fixture.dialogs.boxes().back().text, QStringLiteral("请先安装转码运行库！"));
    // Ctrl+O opens the download folder.
    std::filesystem::create_directories(fixture.places.downloads);
    QTest::keyClick(fixture.window.get(), Qt::Key_O, Qt::ControlModifier);
    // The whole list is compared, so Ctrl+D must not have opened a file or folder either.
    QCOMPARE(fixture.dialogs.openedFiles(), std::vector<QString> {QString::fromStdString(fixture.places.downloads)});
}

void MainWindowTest::aDarkDesktopGetsTheDarkSkin()
{
    // Kept to be set again further on, since the palette is shared by the whole application.
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x20, 0x22, 0x26));
    dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
    // Set before the fixture is built, so that the window finds a dark desktop when it picks its
    // skin. The braces below end that window before the palette changes back.
    QApplication::setPalette(dark);
    {
        WindowFixture fixture;
        // The skin is recognised by a marker text in the application's style sheet.
        QVERIFY(qApp->styleSheet().contains(QStringLiteral("on a dark desktop")));
        QCOMPARE(fixture.control(Control::标签1)->palette().color(QPalette::WindowText), QColor(0xe8, 0xe8, 0xe8));
        // The list's rows are light on dark, as the skin paints them.
        const QImage list = fixture.control(Control::超级列表框_主页)->grab().toImage();
        // The middle of the empty list is sampled, where no text can be hit. For scale, the dark
        // window colour above has a grey value of 33 and the light text colour 232.
        QVERIFY(qGray(list.pixel(list.width() / 2, list.height() / 2)) < 64);
    }
    QApplication::setPalette(light);
    WindowFixture fixture;
    // A second window after the change back shows that the skin is chosen anew and the dark one
    // does not stick to the application.
    QVERIFY(!qApp->styleSheet().contains(QStringLiteral("on a dark desktop")));
}

void MainWindowTest::noCaptionIsClipped()
{
    // Qt scales a whole window alike (QT_SCALE_FACTOR=2 included): what fits here fits there.
    WindowFixture fixture;
    // The window starts with 请登录; this is the caption after a login, which has to fit as well.
    fixture.toolkit().setText(Control::按钮_登录, "已登录");
    // Collected over all widgets and checked once at the end, so that one run names each clipped
    // caption and not just the first.
    QStringList clipped;
    // QAbstractButton covers push buttons and radio buttons alike.
    for (const auto* widget : fixture.window->findChildren<QAbstractButton*>()) {
        // sizeHint is the room the caption needs with the current font and style. A button 80 wide
        // that needs 84x24 is listed by its name and "84x24".
        if (widget->sizeHint().width() > widget->width() || widget->sizeHint().height() > widget->height())
            clipped.append(widget->objectName() + QLatin1Char(' ') + QString::number(widget->sizeHint().width())
                + QLatin1Char('x') + QString::number(widget->sizeHint().height()));
    }
    for (const auto* label : fixture.window->findChildren<QLabel*>()) {
        // Labels without text are left out: they have no caption to clip, and the picture label is
        // one of them.
        if (!label->text().isEmpty()
            && (label->sizeHint().width() > label->width() || label->sizeHint().height() > label->height()))
            clipped.append(label->objectName() + QLatin1Char(' ') + QString::number(label->sizeHint().width())
                + QLatin1Char('x') + QString::number(label->sizeHint().height()));
    }
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral(", "))));
}

// In a program linked with Qt Widgets this main creates a QApplication, which the windows, the
// palette and qApp above depend on.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
