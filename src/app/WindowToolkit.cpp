/*
 * Carries out operations on the main window's widgets for callers on any thread. The methods wrap
 * their work in a lambda and pass it to onWindowThread(), which runs it directly on the window's
 * thread or queues it there and blocks until it is done. Because the caller is held that long, the
 * lambdas may capture parameters and locals by reference. Controls and rows are looked up anew in
 * each call, and text changes between UTF-8 strings and QString at this border. Only a reference
 * to the window is kept, so the window must outlive this object.
 */
#include "app/WindowToolkit.h"

#include "app/DesktopNotices.h"
#include "app/Dialogs.h"
#include "app/LessonListView.h"
#include "app/MainWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QThread>

#include <algorithm>

namespace mirevan::app {

namespace {

QString toQString(const std::string& text)
{
    return QString::fromStdString(text);
}

// An enum can be cast from any number, so the range is checked before the value serves as a column
// index.
bool isColumn(LessonColumn column)
{
    return static_cast<int>(column) >= 0 && static_cast<int>(column) < LessonListView::lessonColumnCount;
}

} // namespace

WindowToolkit::WindowToolkit(MainWindow& window)
    : window_(window)
{ }

// Compares with the thread the window object belongs to, which is where its queued calls are
// delivered.
bool WindowToolkit::onOwnThread() const
{
    return QThread::currentThread() == window_.thread();
}

// The caller stays blocked until the window's thread has run the work. A worker must therefore not
// hold a lock that the window's thread may be waiting for, or neither could go on.
void WindowToolkit::runOnWindowThread(const std::function<void()>& work)
{
    // A blocking queued call from the window's own thread would wait for itself.
    if (onOwnThread())
        work();
    else
        QMetaObject::invokeMethod(&window_, work, Qt::BlockingQueuedConnection);
}

void WindowToolkit::setVisible(Control control, bool visible)
{
    onWindowThread([&] { window_.control(control)->setVisible(visible); });
}

bool WindowToolkit::isVisible(Control control)
{
    // The control's own state: a control inside a hidden panel still counts as shown.
    return onWindowThread([&] { return !window_.control(control)->isHidden(); });
}

void WindowToolkit::setDisabled(Control control, bool disabled)
{
    onWindowThread([&] { window_.control(control)->setDisabled(disabled); });
}

bool WindowToolkit::isDisabled(Control control)
{
    // isEnabled() also takes the parents into account: a control in a disabled panel reads as
    // disabled even if it was never disabled itself. isVisible() differs, as it looks at the
    // control's own state.
    return onWindowThread([&] { return !window_.control(control)->isEnabled(); });
}

void WindowToolkit::setText(Control control, const std::string& text)
{
    // The kind of widget decides where the text goes. QAbstractButton covers check boxes as well
    // as push buttons; a control of any other kind is left as it is.
    onWindowThread([&] {
        QWidget* target = window_.control(control);
        if (auto* button = qobject_cast<QAbstractButton*>(target))
            button->setText(toQString(text));
        else if (auto* label = qobject_cast<QLabel*>(target))
            label->setText(toQString(text));
        else if (auto* edit = qobject_cast<QLineEdit*>(target))
            edit->setText(toQString(text));
    });
}

std::string WindowToolkit::text(Control control)
{
    // The lambda's return type is deduced, so every branch has to give a std::string. Controls
    // that are not a button, label or line edit read as empty text.
    return onWindowThread([&] {
        QWidget* target = window_.control(control);
        if (auto* button = qobject_cast<QAbstractButton*>(target))
            return button->text().toStdString();
        if (auto* label = qobject_cast<QLabel*>(target))
            return label->text().toStdString();
        if (auto* edit = qobject_cast<QLineEdit*>(target))
            return edit->text().toStdString();
        return std::string();
    });
}

void WindowToolkit::setPicture(Control control, const std::vector<unsigned char>& bmp)
{
    onWindowThread([&] {
        auto* label = qobject_cast<QLabel*>(window_.control(control));
        if (label == nullptr)
            return;
        // Starts out null and stays null for empty bytes or bytes that cannot be decoded; setting
        // a null pixmap clears the label.
        QPixmap picture;
        if (!bmp.empty())
            picture.loadFromData(bmp.data(), static_cast<uint>(bmp.size()), "BMP");
        label->setPixmap(picture);
    });
}

void WindowToolkit::setChecked(Control control, bool checked)
{
    // A change made here emits toggled() but not clicked(), so handlers connected to clicked() do
    // not run. Controls that are not buttons are ignored, and isChecked() gives false for them.
    onWindowThread([&] {
        if (auto* button = qobject_cast<QAbstractButton*>(window_.control(control)))
            button->setChecked(checked);
    });
}

bool WindowToolkit::isChecked(Control control)
{
    return onWindowThread([&] {
        auto* button = qobject_cast<QAbstractButton*>(window_.control(control));
        return button != nullptr && button->isChecked();
    });
}

void WindowToolkit::deleteAllRows()
{
    onWindowThread([&] { window_.lessonList().clear(); });
}

int WindowToolkit::appendRow()
{
    return onWindowThread([&] { return window_.lessonList().appendRow(); });
}

// Checks the column here and leaves the row to topLevelItem(), which gives null when it is out of
// range, so callers need one null test for both. Use the pointer only inside the same piece of
// work on the window's thread, since deleting the rows destroys the items.
QTreeWidgetItem* WindowToolkit::rowOf(int row, LessonColumn column)
{
    return isColumn(column) ? window_.lessonList().topLevelItem(row) : nullptr;
}

void WindowToolkit::setCell(int row, LessonColumn column, const std::string& text)
{
    onWindowThread([&] {
        if (QTreeWidgetItem* item = rowOf(row, column))
            item->setText(static_cast<int>(column), toQString(text));
    });
}

std::string WindowToolkit::cell(int row, LessonColumn column)
{
    return onWindowThread([&] {
        QTreeWidgetItem* item = rowOf(row, column);
        return item == nullptr ? std::string() : item->text(static_cast<int>(column)).toStdString();
    });
}

int WindowToolkit::rowCount()
{
    return onWindowThread([&] { return window_.lessonList().topLevelItemCount(); });
}

std::vector<int> WindowToolkit::selectedRows()
{
    return onWindowThread([&] {
        LessonListView& list = window_.lessonList();
        std::vector<int> rows;
        for (QTreeWidgetItem* item : list.selectedItems())
            rows.push_back(list.indexOfTopLevelItem(item));
        // selectedItems() promises no list order, so the rows are sorted: selecting row 5 and then
        // row 2 gives {2, 5}. selectedRow() relies on this to find the topmost one.
        std::sort(rows.begin(), rows.end());
        return rows;
    });
}

// Needs no onWindowThread() of its own: selectedRows() makes the switch, and what is left works on
// a local copy.
int WindowToolkit::selectedRow()
{
    const std::vector<int> rows = selectedRows();
    return rows.empty() ? -1 : rows.front();
}

void WindowToolkit::setCellToolTip(int row, LessonColumn column, const std::string& text)
{
    onWindowThread([&] {
        if (QTreeWidgetItem* item = rowOf(row, column))
            item->setToolTip(static_cast<int>(column), toQString(text));
    });
}

std::string WindowToolkit::cellToolTip(int row, LessonColumn column)
{
    return onWindowThread([&] {
        QTreeWidgetItem* item = rowOf(row, column);
        return item == nullptr ? std::string() : item->toolTip(static_cast<int>(column)).toStdString();
    });
}

// The values belong to the whole row but are stored on column 0, each field under its own role: a
// field numbered 2 lies at Qt::UserRole + 2. The lectureTime column is passed only to get through
// the column check in rowOf(). Field numbers must not be negative, or they would fall among the
// roles Qt uses itself.
void WindowToolkit::setRowData(int row, RowData field, const std::string& value)
{
    onWindowThread([&] {
        if (QTreeWidgetItem* item = rowOf(row, LessonColumn::lectureTime))
            item->setData(0, Qt::UserRole + static_cast<int>(field), toQString(value));
    });
}

std::string WindowToolkit::rowData(int row, RowData field)
{
    // A field that was never set gives an invalid QVariant, whose toString() is empty, so it reads
    // the same as a missing row.
    return onWindowThread([&] {
        QTreeWidgetItem* item = rowOf(row, LessonColumn::lectureTime);
        return item == nullptr ? std::string()
                               : item->data(0, Qt::UserRole + static_cast<int>(field)).toString().toStdString();
    });
}

void WindowToolkit::scrollToRow(int row)
{
    onWindowThread([&] {
        LessonListView& list = window_.lessonList();
        if (QTreeWidgetItem* item = list.topLevelItem(row))
            list.scrollToItem(item);
    });
}

int WindowToolkit::messageBox(const std::string& text, int flags, const std::string& caption)
{
    // The dialog runs on the window's thread, so a worker that asks a question is held until the
    // answer comes back.
    return onWindowThread(
        [&] { return window_.dialogs().messageBox(&window_, toQString(text), flags, toQString(caption)); });
}

int WindowToolkit::choiceBox(const ChoiceBox& box)
{
    return onWindowThread([&] { return window_.dialogs().choiceBox(&window_, box); });
}

void WindowToolkit::setToolTip(Control control, const std::string& text)
{
    onWindowThread([&] { window_.control(control)->setToolTip(QString::fromStdString(text)); });
}

void WindowToolkit::setAccountMenu(bool offered)
{
    // A push button with a menu opens it when pressed; setting null takes the menu away again.
    // setMenu() does not pass ownership to the button, so the same menu can be attached again
    // later.
    onWindowThread([&] {
        if (auto* button = qobject_cast<QPushButton*>(window_.control(Control::按钮_登录)))
            button->setMenu(offered ? &window_.menu(WindowMenu::account) : nullptr);
    });
}

int WindowToolkit::popupMenu(WindowMenu menu)
{
    // The index counts all of the menu's actions, separators included, so adding a separator
    // shifts the results of the items after it.
    return onWindowThread([&] {
        QMenu& popup = window_.menu(menu);
        QAction* picked = window_.dialogs().popupMenu(popup, QCursor::pos());
        return picked == nullptr ? -1 : static_cast<int>(popup.actions().indexOf(picked));
    });
}

std::string WindowToolkit::browseForFolder(const std::string& title)
{
    return onWindowThread([&] { return window_.dialogs().chooseFolder(&window_, toQString(title)).toStdString(); });
}

void WindowToolkit::setClipboardText(const std::string& text)
{
    onWindowThread([&] { QGuiApplication::clipboard()->setText(toQString(text)); });
}

void WindowToolkit::openInBrowser(const std::string& url)
{
    onWindowThread([&] { window_.dialogs().openUrl(toQString(url)); });
}

bool WindowToolkit::openLocalFile(const std::string& path)
{
    return onWindowThread([&] { return window_.dialogs().openLocalFile(toQString(path)); });
}

void WindowToolkit::setDropHandler(Control control, DropHandler handler)
{
    onWindowThread([&] {
        auto* list = qobject_cast<LessonListView*>(window_.control(control));
        if (list == nullptr)
            return;
        // Removes every connection to this signal, whoever made it, so that at most one handler is
        // active and setting one twice does not deliver a drop twice. An empty handler only
        // removes the old one.
        QObject::disconnect(list, &LessonListView::filesDropped, nullptr, nullptr);
        if (!handler)
            return;
        // The handler is captured by value because it must outlast this call. With the list as
        // context object, the connection ends when the list is destroyed.
        QObject::connect(list, &LessonListView::filesDropped, list, [handler](const QStringList& paths) {
            std::vector<std::string> files;
            for (const QString& path : paths)
                files.push_back(path.toStdString());
            handler(files);
        });
    });
}

void WindowToolkit::pumpPendingInput()
{
    // Qt has no cheap "is input waiting" test; processing an empty queue returns at once.
    processPendingEvents();
}

void WindowToolkit::processPendingEvents()
{
    // Event handlers may run inside this call, so the window and the list may have changed when it
    // returns.
    if (onOwnThread())
        QCoreApplication::processEvents();
}

bool WindowToolkit::isActive()
{
    return onWindowThread([&] { return window_.isActiveWindow(); });
}

std::string WindowToolkit::portalWindowName()
{
    // The window id is written in hexadecimal without a prefix: 60817415 gives "x11:3a00007".
    // winId() creates the native window if there is none yet.
    return onWindowThread([&] {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            return std::string();
        return "x11:" + QString::number(window_.winId(), 16).toStdString();
    });
}

void WindowToolkit::noticeOnDesktop(const std::string& summary, const std::string& body, bool critical)
{
    onWindowThread([&] { window_.notices().show(summary, body, critical); });
}

void WindowToolkit::update()
{
    onWindowThread([&] {
        // Paints the regions already marked dirty, now, without marking anything.
        QEvent request(QEvent::UpdateRequest);
        // sendEvent() delivers the event before it returns and does not take ownership, which is
        // why the event can live on the stack.
        QCoreApplication::sendEvent(&window_, &request);
    });
}

} // namespace mirevan::app
