/*
 * Lets code on any thread read and change the window's controls by Control name and the lesson
 * list by row and column. Most methods wrap their work in a lambda for onWindowThread, which runs
 * it on the window's thread and hands back the result. A control of an unsuitable type is skipped
 * or gives a neutral value. Long waits run a nested event loop that wakeWaiters ends from outside;
 * the list of these loops is touched only on the window's thread and so needs no lock.
 */
#include "app/QtToolkit.h"

#include "app/Dialogs.h"
#include "app/LessonListView.h"
#include "app/MainWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace {

QString toQString(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

QtToolkit::QtToolkit(MainWindow& window)
    : window_(window)
{ }

// Runs the function at once on the window's thread; from another thread it queues the function and
// blocks until it has run. The blocking is what lets the callers' lambdas capture locals by
// reference. A caller must not hold a lock that the window's thread may be waiting for, or both
// would stand still.
template<typename Function>
std::invoke_result_t<Function&> QtToolkit::onWindowThread(Function&& function)
{
    using Result = std::invoke_result_t<Function&>;
    // A blocking queued call from the window's own thread would wait for itself.
    if (QThread::currentThread() == window_.thread())
        return function();
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(&window_, function, Qt::BlockingQueuedConnection);
    } else {
        // Made before the call and filled in by the lambda, so a result type must be
        // default-constructible and assignable.
        Result result {};
        QMetaObject::invokeMethod(
            &window_, [&] { result = function(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

QWidget* QtToolkit::widget(Control control) const
{
    return window_.control(control);
}

void QtToolkit::setVisible(Control control, bool visible)
{
    onWindowThread([&] { widget(control)->setVisible(visible); });
}

bool QtToolkit::isVisible(Control control)
{
    // The control's own state: a control inside a hidden panel still counts as shown.
    return onWindowThread([&] { return !widget(control)->isHidden(); });
}

void QtToolkit::setDisabled(Control control, bool disabled)
{
    onWindowThread([&] { widget(control)->setDisabled(disabled); });
}

bool QtToolkit::isDisabled(Control control)
{
    return onWindowThread([&] { return !widget(control)->isEnabled(); });
}

// Buttons, labels and line edits take the text; for another kind of widget nothing happens.
void QtToolkit::setText(Control control, const std::string& text)
{
    onWindowThread([&] {
        QWidget* target = widget(control);
        if (auto* button = qobject_cast<QAbstractButton*>(target))
            button->setText(toQString(text));
        else if (auto* label = qobject_cast<QLabel*>(target))
            label->setText(toQString(text));
        else if (auto* edit = qobject_cast<QLineEdit*>(target))
            edit->setText(toQString(text));
    });
}

std::string QtToolkit::text(Control control)
{
    return onWindowThread([&] {
        QWidget* target = widget(control);
        if (auto* button = qobject_cast<QAbstractButton*>(target))
            return button->text().toStdString();
        if (auto* label = qobject_cast<QLabel*>(target))
            return label->text().toStdString();
        if (auto* edit = qobject_cast<QLineEdit*>(target))
            return edit->text().toStdString();
        return std::string();
    });
}

void QtToolkit::setPicture(Control control, const std::vector<unsigned char>& bmp)
{
    onWindowThread([&] {
        auto* label = qobject_cast<QLabel*>(widget(control));
        if (label == nullptr)
            return;
        // Empty data leaves the pixmap null, which clears the label's picture.
        QPixmap picture;
        if (!bmp.empty())
            picture.loadFromData(bmp.data(), static_cast<uint>(bmp.size()), "BMP");
        label->setPixmap(picture);
    });
}

void QtToolkit::setChecked(Control control, bool checked)
{
    onWindowThread([&] {
        if (auto* button = qobject_cast<QAbstractButton*>(widget(control)))
            button->setChecked(checked);
    });
}

bool QtToolkit::isChecked(Control control)
{
    return onWindowThread([&] {
        auto* button = qobject_cast<QAbstractButton*>(widget(control));
        return button != nullptr && button->isChecked();
    });
}

void QtToolkit::setSelectedIndex(Control control, int index)
{
    onWindowThread([&] {
        if (auto* combo = qobject_cast<QComboBox*>(widget(control)))
            combo->setCurrentIndex(index);
    });
}

int QtToolkit::selectedIndex(Control control)
{
    return onWindowThread([&] {
        auto* combo = qobject_cast<QComboBox*>(widget(control));
        // -1 stands for a widget that is no combo box as well as for a combo box without a
        // selection.
        return combo == nullptr ? -1 : combo->currentIndex();
    });
}

void QtToolkit::deleteAllRows()
{
    onWindowThread([&] { window_.lessonList().clear(); });
}

int QtToolkit::appendRow()
{
    return onWindowThread([&] { return window_.lessonList().appendRow(); });
}

void QtToolkit::setCell(int row, int column, const std::string& text)
{
    onWindowThread([&] {
        LessonListView& list = window_.lessonList();
        // Valid columns are 0 to 5. A row outside the list needs no check of its own, since
        // topLevelItem returns null for it.
        if (column < 0 || column >= LessonListView::lessonColumnCount)
            return;
        if (QTreeWidgetItem* item = list.topLevelItem(row))
            item->setText(column, toQString(text));
    });
}

std::string QtToolkit::cell(int row, int column)
{
    return onWindowThread([&] {
        QTreeWidgetItem* item = window_.lessonList().topLevelItem(row);
        if (item == nullptr || column < 0 || column >= LessonListView::lessonColumnCount)
            return std::string();
        return item->text(column).toStdString();
    });
}

int QtToolkit::rowCount()
{
    return onWindowThread([&] { return window_.lessonList().topLevelItemCount(); });
}

int QtToolkit::selectedRow()
{
    return onWindowThread([&] {
        LessonListView& list = window_.lessonList();
        // selectedItems promises no row order, so the smallest index is searched for: rows 5, 2
        // and 7 give 2, and no selection gives -1.
        int first = -1;
        for (QTreeWidgetItem* item : list.selectedItems()) {
            const int row = list.indexOfTopLevelItem(item);
            if (first < 0 || row < first)
                first = row;
        }
        return first;
    });
}

void QtToolkit::scrollToRow(int row)
{
    onWindowThread([&] {
        LessonListView& list = window_.lessonList();
        if (QTreeWidgetItem* item = list.topLevelItem(row))
            list.scrollToItem(item);
    });
}

int QtToolkit::messageBox(const std::string& text, int flags, const std::string& caption)
{
    return onWindowThread(
        [&] { return window_.dialogs().messageBox(&window_, toQString(text), flags, toQString(caption)); });
}

int QtToolkit::popupMenu(WindowMenu menu)
{
    return onWindowThread([&] {
        QMenu& popup = window_.menu(menu);
        QAction* picked = window_.dialogs().popupMenu(popup, QCursor::pos());
        // The result is the action's position in the menu, counted from 0, or -1 when nothing was
        // picked. Reordering a menu therefore changes what callers receive.
        return picked == nullptr ? -1 : static_cast<int>(popup.actions().indexOf(picked));
    });
}

std::string QtToolkit::browseForFolder(const std::string& title)
{
    return onWindowThread([&] { return window_.dialogs().chooseFolder(&window_, toQString(title)).toStdString(); });
}

void QtToolkit::setClipboardText(const std::string& text)
{
    onWindowThread([&] { QGuiApplication::clipboard()->setText(toQString(text)); });
}

void QtToolkit::setDropHandler(Control control, DropHandler handler)
{
    onWindowThread([&] {
        auto* list = qobject_cast<LessonListView*>(widget(control));
        if (list == nullptr)
            return;
        // Removes the earlier connections, so a new handler replaces the old one and a drop is not
        // handled twice. An empty handler just ends the handling.
        QObject::disconnect(list, &LessonListView::filesDropped, nullptr, nullptr);
        if (!handler)
            return;
        // The handler is captured by value because it must outlive this call. With the list as
        // context object, the connection ends when the list is destroyed.
        QObject::connect(list, &LessonListView::filesDropped, list, [handler](const QStringList& paths) {
            std::vector<std::string> files;
            for (const QString& path : paths)
                files.push_back(path.toStdString());
            handler(files);
        });
    });
}

void QtToolkit::pumpPendingInput()
{
    // Qt has no cheap "is input waiting" test; processing an empty queue returns at once.
    processPendingEvents();
}

// Does nothing on other threads. On the window's thread event handlers run inside this call, so
// callers must expect the window's state to have changed afterwards.
void QtToolkit::processPendingEvents()
{
    if (QThread::currentThread() == window_.thread())
        QCoreApplication::processEvents();
}

void QtToolkit::update()
{
    onWindowThread([&] {
        // Paints the regions already marked dirty, now, without marking anything.
        QEvent request(QEvent::UpdateRequest);
        // sendEvent delivers the request before it returns; a posted event would wait for the
        // event loop.
        QCoreApplication::sendEvent(&window_, &request);
    });
}

// Returns when finished() is true or the time is up, without telling which. On the window's thread
// finished() is tested again only after the loop quits, so whoever makes it true must call
// wakeWaiters; without a timeout the wait would otherwise go on. Other threads test it about every
// millisecond.
void QtToolkit::waitProcessingEvents(
    const std::function<bool()>& finished, std::optional<std::chrono::milliseconds> timeout)
{
    const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    const auto expired = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
    if (QThread::currentThread() != window_.thread()) {
        // No window events to process here: just wait.
        while (!finished() && !expired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    waiters_.push_back(&loop);
    while (!finished() && !expired()) {
        if (deadline) {
            // QTimer counts in int milliseconds: wait in steps of at most a day.
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so 0.4 ms left becomes 0: the timer fires at once and the
            // outer loop tests again. The lower bound covers a deadline that passed after the test
            // above.
            timer.start(static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000)));
        }
        loop.exec();
    }
    // The loop is a local object, so its pointer must leave the list before this method returns.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &loop));
}

// Queued even from the window's thread: a wake that comes between a waiter's test and its exec()
// stays in the event queue and is served inside the loop, not lost. Every waiter is woken and
// tests its own condition; one that isn't finished starts its loop again.
void QtToolkit::wakeWaiters()
{
    QMetaObject::invokeMethod(
        &window_,
        [this] {
            for (QEventLoop* waiter : waiters_)
                waiter->quit();
        },
        Qt::QueuedConnection);
}
