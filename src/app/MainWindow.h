#pragma once

#include "convert/TranscoderInstaller.h"
#include "support/WindowToolkit.h"

#include <QMenu>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

class BatchConversion;
class Dialogs;
class LessonListView;
class QtToolkit;
class SessionCookie;
class TaskPool;

// The program's one window with all its controls. Each control's object name is its form name.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    // `endProgram` runs when the window is closed, after the transcoder has been stopped.
    MainWindow(std::string runDirectory, SessionCookie& sessionCookie, Dialogs& dialogs, TaskPool& pool,
        std::function<void()> endProgram);
    ~MainWindow() override;

    WindowToolkit& toolkit();
    Dialogs& dialogs() { return dialogs_; }
    QWidget* control(Control control) const { return controls_.at(control); }
    LessonListView& lessonList() const { return *lessonList_; }
    QMenu& menu(WindowMenu) { return contextMenu_; } // "C" is the only menu

    // Runs once the window and its controls exist.
    void onMainWindowCreated();
    BatchConversion& batch() { return *batch_; }
    void chooseDownloadDirectory();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void attachSkin();
    void onMainWindowDestroyed();

    std::string runDirectory_;
    SessionCookie& sessionCookie_;
    Dialogs& dialogs_;
    std::function<void()> endProgram_;
    std::map<Control, QWidget*> controls_;
    LessonListView* lessonList_ = nullptr;
    QMenu contextMenu_;
    std::unique_ptr<QtToolkit> toolkit_;
    Downloader download_; // the transcoder download, behind a progress dialog
    std::unique_ptr<BatchConversion> batch_;
};
