/*
 * Translates between Windows-style message-box numbers and Qt's dialogs. A flags value is read in
 * two halves, the icon from its second hexadecimal digit and the buttons from its lowest, and the
 * button clicked goes back through resultOf as a number. choiceBox takes only its icon that way
 * and answers with an index into the caller's own buttons. The remaining methods hand their
 * arguments to Qt.
 */
#include "app/Dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace mirevan::app {

namespace {

QMessageBox::Icon iconOf(int flags)
{
    // yesNo | question is 4 + 32 = 36, or 0x24: this mask leaves 0x20, the question icon, and the
    // one in buttonsOf leaves 4, Yes and No.
    switch (flags & 0xF0) {
    case MessageBoxFlags::error:
        return QMessageBox::Critical;
    case MessageBoxFlags::question:
        return QMessageBox::Question;
    case MessageBoxFlags::warning:
        return QMessageBox::Warning;
    case MessageBoxFlags::information:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

// The buttons of the low four flag bits, the default (first) button first.
QList<QMessageBox::StandardButton> buttonsOf(int flags)
{
    switch (flags & 0x0F) {
    case 1:
        return {QMessageBox::Ok, QMessageBox::Cancel};
    case 2:
        return {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore};
    case 3:
        return {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel};
    case MessageBoxFlags::yesNo:
        return {QMessageBox::Yes, QMessageBox::No};
    case 5:
        return {QMessageBox::Retry, QMessageBox::Cancel};
    default:
        return {QMessageBox::Ok};
    }
}

int resultOf(QMessageBox::StandardButton button)
{
    switch (button) {
    case QMessageBox::Ok:
        return MessageBoxResult::ok;
    case QMessageBox::Abort:
        return MessageBoxResult::abort;
    case QMessageBox::Retry:
        return MessageBoxResult::retry;
    case QMessageBox::Ignore:
        return MessageBoxResult::ignore;
    case QMessageBox::Yes:
        return MessageBoxResult::yes;
    case QMessageBox::No:
        return MessageBoxResult::no;
    // Takes Cancel and also anything that is none of the buttons above, such as NoButton.
    default:
        return MessageBoxResult::cancel;
    }
}

} // namespace

int Dialogs::messageBox(QWidget* parent, const QString& text, int flags, const QString& caption)
{
    QMessageBox box(iconOf(flags), caption, text, QMessageBox::NoButton, parent);
    const auto buttons = buttonsOf(flags);
    for (const auto button : buttons)
        box.addButton(button);
    // buttonsOf returns at least one button for any flags, so front() is valid; for Yes/No, Enter
    // means Yes.
    box.setDefaultButton(buttons.front());
    box.exec();
    return resultOf(box.standardButton(box.clickedButton()));
}

int Dialogs::choiceBox(QWidget* parent, const ChoiceBox& choice)
{
    QMessageBox box(iconOf(choice.icon), QString::fromStdString(choice.caption), QString::fromStdString(choice.text),
        QMessageBox::NoButton, parent);
    // Filled in the order of choice.buttons, so that a position here is the index the caller gets
    // back.
    QList<QPushButton*> buttons;
    for (const std::string& text : choice.buttons)
        buttons.append(box.addButton(QString::fromStdString(text), QMessageBox::ActionRole));
    // value() gives null for an index outside the list, where operator[] would be out of bounds.
    box.setDefaultButton(buttons.value(choice.defaultButton));
    box.setEscapeButton(buttons.value(choice.escapeButton));
    box.exec();
    const auto pressed = buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton()));
    // indexOf gives -1 when none of these buttons was clicked, which counts as the escape button.
    return pressed < 0 ? choice.escapeButton : static_cast<int>(pressed);
}

QString Dialogs::chooseFolder(QWidget* parent, const QString& title)
{
    return QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
}

QAction* Dialogs::popupMenu(QMenu& menu, const QPoint& position)
{
    // QMenu::exec takes the position in screen coordinates and waits until the menu closes.
    return menu.exec(position);
}

bool Dialogs::openUrl(const QString& url)
{
    return QDesktopServices::openUrl(QUrl(url));
}

bool Dialogs::openLocalFile(const QString& path)
{
    // fromLocalFile keeps characters such as # and % as part of the path; parsed as URL text they
    // would change its meaning.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace mirevan::app
