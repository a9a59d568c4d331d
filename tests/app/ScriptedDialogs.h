#pragma once

#include "app/Dialogs.h"

#include <QAction>
#include <QMenu>
#include <QString>
#include <QTest>
#include <QThread>

#include <deque>
#include <functional>
#include <vector>

// Answers the window's dialogs from a script and records what was shown. A dialog that opens
// with no answer queued fails the running test and is answered like a dismissal.
class ScriptedDialogs : public mirevan::app::Dialogs
{
public:
    struct Box
    {
        QString text;
        int flags;
        QString caption;
        bool onWindowThread;
        // A choice box's buttons, with what Enter and Escape press.
        QStringList buttons {};
        int defaultButton = 0;
        int escapeButton = 0;
    };

    // Runs as each box shows, before it is answered: to look at the window behind it.
    std::function<void(const Box&)> whenShown;

    // A message box's result, or the index of a choice box's button.
    void answerNextBox(int result) { boxAnswers_.push_back(result); }
    void answerNextFolder(const QString& path) { folderAnswers_.push_back(path); }
    void pickNextMenuItem(int index) { menuAnswers_.push_back(index); } // -1: dismiss

    const std::vector<Box>& boxes() const { return boxes_; }
    const std::vector<QString>& folderTitles() const { return folderTitles_; }
    const std::vector<QStringList>& menus() const { return menus_; }
    const std::vector<QString>& openedUrls() const { return openedUrls_; }
    const std::vector<QString>& openedFiles() const { return openedFiles_; }
    void forgetShown()
    {
        boxes_.clear();
        openedUrls_.clear();
        openedFiles_.clear();
        folderTitles_.clear();
        menus_.clear();
    }
    bool allAnswersUsed() const { return boxAnswers_.empty() && folderAnswers_.empty() && menuAnswers_.empty(); }

    int messageBox(QWidget*, const QString& text, int flags, const QString& caption) override
    {
        return answerBox({text, flags, caption, QThread::currentThread() == qApp->thread()});
    }

    int choiceBox(QWidget*, const mirevan::app::ChoiceBox& box) override
    {
        QStringList buttons;
        for (const std::string& button : box.buttons)
            buttons.append(QString::fromStdString(button));
        return answerBox({QString::fromStdString(box.text), box.icon, QString::fromStdString(box.caption),
            QThread::currentThread() == qApp->thread(), buttons, box.defaultButton, box.escapeButton});
    }

    QString chooseFolder(QWidget*, const QString& title) override
    {
        folderTitles_.push_back(title);
        if (folderAnswers_.empty()) {
            QTest::qFail("unexpected folder chooser", __FILE__, __LINE__);
            return {};
        }
        const QString answer = folderAnswers_.front();
        folderAnswers_.pop_front();
        return answer;
    }

    QAction* popupMenu(QMenu& menu, const QPoint&) override
    {
        QStringList items;
        for (const QAction* action : menu.actions())
            items.append(action->text());
        menus_.push_back(items);
        if (menuAnswers_.empty()) {
            QTest::qFail("unexpected popup menu", __FILE__, __LINE__);
            return nullptr;
        }
        const int index = menuAnswers_.front();
        menuAnswers_.pop_front();
        return index < 0 ? nullptr : menu.actions().value(index);
    }

    // No browser opens in a test: the address is recorded.
    bool openUrl(const QString& url) override
    {
        openedUrls_.push_back(url);
        return true;
    }
    // Nor a player or file manager: the path is recorded.
    bool openLocalFile(const QString& path) override
    {
        openedFiles_.push_back(path);
        return true;
    }

private:
    int answerBox(Box box)
    {
        boxes_.push_back(box);
        if (whenShown)
            whenShown(box);
        if (boxAnswers_.empty()) {
            QTest::qFail(qPrintable(QStringLiteral("unexpected message box: ") + box.text), __FILE__, __LINE__);
            return box.buttons.isEmpty() ? 1 : box.escapeButton; // cancel
        }
        const int answer = boxAnswers_.front();
        boxAnswers_.pop_front();
        return answer;
    }

    std::deque<int> boxAnswers_;
    std::deque<QString> folderAnswers_;
    std::deque<int> menuAnswers_;
    std::vector<Box> boxes_;
    std::vector<QString> folderTitles_;
    std::vector<QStringList> menus_;
    std::vector<QString> openedUrls_;
    std::vector<QString> openedFiles_;
};
