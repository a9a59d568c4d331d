#pragma once

#include "app/Dialogs.h"

#include <QAction>
#include <QMenu>
#include <QString>
#include <QTest>
#include <QThread>

#include <deque>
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
    };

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
        boxes_.push_back({text, flags, caption, QThread::currentThread() == qApp->thread()});
        if (boxAnswers_.empty()) {
            QTest::qFail(qPrintable(QStringLiteral("unexpected message box: ") + text), __FILE__, __LINE__);
            return 1; // cancel
        }
        const int answer = boxAnswers_.front();
        boxAnswers_.pop_front();
        return answer;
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
    std::deque<int> boxAnswers_;
    std::deque<QString> folderAnswers_;
    std::deque<int> menuAnswers_;
    std::vector<Box> boxes_;
    std::vector<QString> folderTitles_;
    std::vector<QStringList> menus_;
    std::vector<QString> openedUrls_;
    std::vector<QString> openedFiles_;
};
