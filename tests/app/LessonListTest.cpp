/*
 * Tests the lesson list in a real window: its columns, access to cells by index, the context menu,
 * clearing, and the import of link files. Each test has its own WindowFixture, and the private
 * helpers fill rows, run an import to its end or imitate a right click. Menu picks and box answers
 * are queued in fixture.dialogs before the action that needs them; afterwards the recorded menus
 * and boxes are compared. An import goes on after importLinkFile has returned, so results count
 * only once importer().busy() is false. The clipboard is shared by the whole process, so tests
 * that check it set it first.
 */
#include "app/ImportPresenter.h"
#include "app/LessonListCommands.h"
#include "app/LessonListView.h"
#include "app/WindowFixture.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QTest>
#include <QTimer>

#include <fstream>

using namespace mirevan;
using app::Control;
using app::LessonColumn;
namespace MessageBoxResult = app::MessageBoxResult;
using app::LessonListView;
using app::WindowToolkit;

class LessonListTest : public QObject
{
    Q_OBJECT

private slots:
    void columnsAreLaidOut();
    void rowsAreAppendedAndAddressedByIndex();
    void contextMenuCommands_data();
    void contextMenuCommands();
    void noMenuWithoutSelectedRow();
    void dismissedMenuDoesNothing();
    void clearingAnEmptyListStillReports();
    void importReplacesTheListAndReports();
    void importOfNoOneFileFails();
    void aLongListGoesInWhileTheWindowServesItsEvents();

private:
    // Fills three rows the way the catalogue fetch does: time, link, title; the rest empty.
    static void fillRows(WindowToolkit& toolkit)
    {
        // Lessons count from 1 and rows from 0: row 1 holds v2 and 第2课, the values
        // contextMenuCommands expects after its click on row 1.
        for (int i = 1; i <= 3; ++i) {
            const int row = toolkit.appendRow();
            toolkit.setCell(row, LessonColumn::lectureTime, "2024-03-0" + std::to_string(i) + " 19:00:00");
            toolkit.setCell(row, LessonColumn::link, "https://media.test/v" + std::to_string(i) + "/index.m3u8");
            toolkit.setCell(row, LessonColumn::fileName, "第" + std::to_string(i) + "课：导入/复习?");
        }
    }

    // Drops files on the list and waits until their import has ended.
    static void importAndWait(WindowFixture& fixture, const std::vector<std::string>& paths)
    {
        // The call only starts the import, and the wait below lets it proceed. A timeout there
        // returns from this helper alone, so the caller's comparisons still run after the failure
        // is recorded.
        fixture.window->importer().importLinkFile(paths);
        QTRY_VERIFY_WITH_TIMEOUT(!fixture.window->importer().busy(), 60000);
    }

    // A right click on a row, as the user makes it: the row becomes selected, then the menu opens.
    static void rightClickRow(WindowFixture& fixture, int row)
    {
        auto* list = fixture.control<LessonListView>(Control::超级列表框_主页);
        // The item's rectangle is in viewport coordinates, which is why the click and the menu
        // event both go to the viewport and not to the list.
        const QPoint at = list->visualItemRect(list->topLevelItem(row)).center();
        QTest::mouseClick(list->viewport(), Qt::RightButton, {}, at);
        // QTest's click delivers just the mouse press and release, so the context menu event has
        // to be sent separately. It comes second because the menu needs a selected row.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(list->viewport(), &event);
    }
};

void LessonListTest::columnsAreLaidOut()
{
    WindowFixture fixture;
    auto* list = fixture.control<LessonListView>(Control::超级列表框_主页);
    // The three arrays run in parallel, with the column number as the index. A change in column
    // order has to be made in all of them.
    const QStringList headers {QStringLiteral("讲解时间"), QStringLiteral("M3U8地址"), QStringLiteral("文件名称"),
        QStringLiteral("时长"), QStringLiteral("进度"), QStringLiteral("状态")};
    const int widths[] = {150, 90, 280, 80, 50, 100};
    const Qt::Alignment alignments[]
        = {Qt::AlignLeft, Qt::AlignLeft, Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignHCenter, Qt::AlignHCenter};

    QCOMPARE(list->columnCount(), 6);
    // Cell alignment is read from an item, so the list needs a row.
    const int row = fixture.toolkit().appendRow();
    for (int column = 0; column < 6; ++column) {
        QCOMPARE(list->headerItem()->text(column), headers[column]);
        QCOMPARE(list->header()->sectionSize(column), widths[column]);
        const auto cellAlignment = Qt::Alignment(list->topLevelItem(row)->textAlignment(column));
        // The mask drops any vertical alignment flag, leaving the horizontal part to compare.
        QCOMPARE(cellAlignment & Qt::AlignHorizontal_Mask, alignments[column]);
    }
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
}

void LessonListTest::rowsAreAppendedAndAddressedByIndex()
{
    WindowFixture fixture;
    WindowToolkit& toolkit = fixture.toolkit();
    QCOMPARE(toolkit.appendRow(), 0);
    QCOMPARE(toolkit.appendRow(), 1);
    QCOMPARE(toolkit.rowCount(), 2);
    for (int column = 0; column < 6; ++column)
        QCOMPARE(toolkit.cell(1, static_cast<LessonColumn>(column)), std::string());

    toolkit.setCell(1, LessonColumn::status, "转码完成");
    QCOMPARE(toolkit.cell(1, LessonColumn::status), std::string("转码完成"));

    // Out of range: writes ignored, reads empty.
    toolkit.setCell(2, LessonColumn::lectureTime, "x");
    toolkit.setCell(-1, LessonColumn::lectureTime, "x");
    // The columns are 0 to 5, so 6 is the first value past the end.
    const auto beyondTheLast = static_cast<LessonColumn>(6);
    toolkit.setCell(0, beyondTheLast, "x");
    // Only rows 0 and 1 exist; scrolling past them must change nothing either.
    toolkit.scrollToRow(7);
    QCOMPARE(toolkit.rowCount(), 2);
    QCOMPARE(toolkit.cell(2, LessonColumn::lectureTime), std::string());
    QCOMPARE(toolkit.cell(-1, LessonColumn::lectureTime), std::string());
    QCOMPARE(toolkit.cell(0, beyondTheLast), std::string());
    // Appending, writing and scrolling leave the list without a selection, reported as -1.
    QCOMPARE(toolkit.selectedRow(), -1);

    toolkit.deleteAllRows();
    QCOMPARE(toolkit.rowCount(), 0);
    // Indexes start from 0 again after the list was emptied.
    QCOMPARE(toolkit.appendRow(), 0);
}

void LessonListTest::contextMenuCommands_data()
{
    // item is the position picked in the menu, and clipboard is what must be there afterwards,
    // whether the command copied it or left it alone. rowsAfter also decides the expected
    // selection, with 0 meaning none.
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("rowsAfter");
    QTest::newRow("复制M3U8地址") << 0 << QStringLiteral("https://media.test/v2/index.m3u8")
                                  << QStringLiteral("复制成功！") << 3;
    // The title exactly as it came, characters that a file name cannot hold included.
    QTest::newRow("复制文件名称") << 1 << QStringLiteral("第2课：导入/复习?") << QStringLiteral("复制成功！") << 3;
    // A row never converted has no duration: the empty cell is copied all the same.
    QTest::newRow("复制时长 of an empty cell") << 2 << QString() << QStringLiteral("复制成功！") << 3;
    // Clearing copies nothing, so the clipboard keeps the text put there before the menu opened.
    QTest::newRow("清空列表") << 3 << QStringLiteral("before") << QStringLiteral("清空成功！") << 0;
}

void LessonListTest::contextMenuCommands()
{
    QFETCH(int, item);
    QFETCH(QString, clipboard);
    QFETCH(QString, message);
    QFETCH(int, rowsAfter);

    WindowFixture fixture;
    fillRows(fixture.toolkit());
    // A known text beforehand makes the copy of an empty cell visible: the clipboard must go from
    // "before" to empty.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    // The menu and the box are both answered while rightClickRow is still running, so the pick and
    // the answer have to be queued ahead of it.
    fixture.dialogs.pickNextMenuItem(item);
    fixture.dialogs.answerNextBox(0);
    rightClickRow(fixture, 1);

    // The right click selects row 1 and copying keeps it selected; after clearing there is no row
    // left to select.
    QCOMPARE(fixture.toolkit().selectedRow(), rowsAfter == 0 ? -1 : 1);
    QCOMPARE(fixture.dialogs.menus().size(), size_t(1));
    QCOMPARE(fixture.dialogs.menus()[0].size(), 6);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
    QCOMPARE(fixture.dialogs.boxes()[0].text, message);
    QCOMPARE(fixture.dialogs.boxes()[0].flags, 64);
    QCOMPARE(fixture.dialogs.boxes()[0].caption, QStringLiteral("信息："));
    QCOMPARE(fixture.toolkit().rowCount(), rowsAfter);
}

void LessonListTest::noMenuWithoutSelectedRow()
{
    WindowFixture fixture;
    auto* list = fixture.control<LessonListView>(Control::超级列表框_主页);
    const QPoint at = list->viewport()->rect().center();
    // The event is sent without the mouse click that rightClickRow makes first, so no row becomes
    // selected even when the point lies on one.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));

    QCoreApplication::sendEvent(list->viewport(), &event); // empty list
    fillRows(fixture.toolkit());
    QCoreApplication::sendEvent(list->viewport(), &event); // rows, none selected
    QVERIFY(fixture.dialogs.menus().empty());
    QVERIFY(fixture.dialogs.boxes().empty());
}

void LessonListTest::dismissedMenuDoesNothing()
{
    WindowFixture fixture;
    fillRows(fixture.toolkit());
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // -1 stands for closing the menu without a choice. The menu still counts as shown, but no box
    // may follow.
    fixture.dialogs.pickNextMenuItem(-1);
    rightClickRow(fixture, 0);
    QCOMPARE(fixture.dialogs.menus().size(), size_t(1));
    QVERIFY(fixture.dialogs.boxes().empty());
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(fixture.toolkit().rowCount(), 3);
}

void LessonListTest::clearingAnEmptyListStillReports()
{
    WindowFixture fixture;
    // Set by hand, as no fetch ran, so that the last check can tell whether clearing touches the
    // label.
    fixture.toolkit().setText(Control::标签1, "共3节课");
    fixture.dialogs.answerNextBox(0);
    // Called directly because the menu does not open on a list without a selected row.
    clearLessonList(fixture.toolkit());
    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
    QCOMPARE(fixture.dialogs.boxes()[0].text, QStringLiteral("清空成功！"));
    // The lesson count keeps its text until the next fetch.
    QCOMPARE(fixture.toolkit().text(Control::标签1), std::string("共3节课"));
}

void LessonListTest::importReplacesTheListAndReports()
{
    WindowFixture fixture;
    fillRows(fixture.toolkit());
    const std::string path = fixture.run.file("links.txt");
    // Of the four lines, the empty one and the one without a separator are skipped. The temporary
    // stream closes at the end of this statement, so the file is complete before the import reads
    // it.
    std::ofstream(path) << "\r\na----第1课\r\nno separator\r\nb----第2课：复习/测验?\r\n";
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    importAndWait(fixture, {path});

    QCOMPARE(fixture.toolkit().rowCount(), 2);
    const auto row = [&](int index) {
        std::vector<std::string> cells;
        for (int column = 0; column < 6; ++column)
            cells.push_back(fixture.toolkit().cell(index, static_cast<LessonColumn>(column)));
        return cells;
    };
    // The first column gets a running number of the lessons kept, not of the lines: b stands on
    // the fourth line but becomes 2.
    QCOMPARE(row(0), (std::vector<std::string> {"1", "a", "第1课", "", "", ""}));
    // Import replaces the slash and the question mark in a title with hyphens and leaves the
    // full-width colon, whereas setCell stores a title as given.
    QCOMPARE(row(1), (std::vector<std::string> {"2", "b", "第2课：复习-测验-", "", "", ""}));
    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
    QCOMPARE(fixture.dialogs.boxes()[0].text, QStringLiteral("导入成功！"));
    QCOMPARE(fixture.dialogs.boxes()[0].flags, 64);
    QCOMPARE(fixture.dialogs.boxes()[0].caption, QStringLiteral("信息："));
}

void LessonListTest::importOfNoOneFileFails()
{
    WindowFixture fixture;
    const std::string noLessons = fixture.run.file("notes.txt");
    // The second line has the separator but no link in front of it, so it does not count as a
    // lesson.
    std::ofstream(noLessons) << "no separator\r\n----x\r\n";
    // A missing file, several files at once, a file without a lesson line: the list ends empty.
    for (const std::vector<std::string>& paths : {std::vector<std::string> {"/nonexistent/links.txt"},
             std::vector<std::string> {"/etc/hostname", "/etc/hosts"}, std::vector<std::string> {noLessons}}) {
        // Filled again in each round, so that a count of 0 shows the failed import removed
        // existing rows.
        fillRows(fixture.toolkit());
        // Boxes of the previous round are dropped; otherwise the count of one would hold only the
        // first time.
        fixture.dialogs.forgetShown();
        fixture.dialogs.answerNextBox(MessageBoxResult::ok);
        importAndWait(fixture, paths);
        QCOMPARE(fixture.toolkit().rowCount(), 0);
        QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
        QCOMPARE(fixture.dialogs.boxes()[0].text, QStringLiteral("格式：M3U8外链----文件名称"));
        QCOMPARE(fixture.dialogs.boxes()[0].caption, QStringLiteral("导入失败！"));
        QCOMPARE(fixture.dialogs.boxes()[0].flags, 16);
    }

    // A file with a NUL in it is no list: said so, not cut short in silence.
    const std::string binary = fixture.run.file("binary.txt");
    // The explicit length is needed because a string built from the literal alone would end at the
    // NUL: 8 bytes for the first line, 1 for the NUL and 8 for the second line make 17. The first
    // line is a valid lesson, yet it must not be imported either.
    std::ofstream(binary, std::ios::binary) << std::string("a----1\r\n\0b----2\r\n", 17);
    fillRows(fixture.toolkit());
    fixture.dialogs.forgetShown();
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    importAndWait(fixture, {binary});
    QCOMPARE(fixture.toolkit().rowCount(), 0);
    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
    QCOMPARE(fixture.dialogs.boxes()[0].text, QStringLiteral("文件含有空字符，不是文本文件！"));
    QCOMPARE(fixture.dialogs.boxes()[0].caption, QStringLiteral("导入失败！"));
}

void LessonListTest::aLongListGoesInWhileTheWindowServesItsEvents()
{
    WindowFixture fixture;
    const std::string path = fixture.run.file("long.txt");
    {
        // The inner block closes the stream, so all 20000 lines are on disk before the import
        // starts.
        std::ofstream list(path);
        for (int i = 1; i <= 20000; ++i)
            list << "https://media.test/" << i << "/index.m3u8----第" << i << "课\r\n";
    }
    int ticks = 0;
    bool downloadWaited = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        // Once true, the flag stays true, because the button is enabled again by the time the test
        // can look. It is set only if the window handled a timer event in the middle of the
        // import.
        downloadWaited = downloadWaited || fixture.toolkit().isDisabled(Control::按钮_下载);
    });
    // An interval of 0 fires whenever the event loop gets a turn, which gives the best chance of
    // catching the disabled button.
    timer.start(0);
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    fixture.window->importer().importLinkFile({path});
    QVERIFY(fixture.window->importer().busy()); // the drop handler has returned
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.window->importer().busy(), 60000);
    QVERIFY(ticks > 0);
    QVERIFY(downloadWaited);
    QVERIFY(!fixture.toolkit().isDisabled(Control::按钮_下载));
    QCOMPARE(fixture.toolkit().rowCount(), 20000);
    // The last row holds the last line, so no lesson was lost or added on the way.
    QCOMPARE(fixture.toolkit().cell(19999, LessonColumn::fileName), std::string("第20000课"));
    QCOMPARE(fixture.dialogs.boxes().back().text, QStringLiteral("导入成功！"));
}

QTEST_MAIN(LessonListTest)
#include "LessonListTest.moc"
