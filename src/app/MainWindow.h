#pragma once

#include "app/Controls.h"
#include "support/FilePlaces.h"
#include "support/ShopProfile.h"

#include <QMenu>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace mirevan::account {
class SessionCookie;
} // namespace mirevan::account

namespace mirevan::support {
class TaskPool;
} // namespace mirevan::support

namespace mirevan::app {

class AccountPresenter;
class BatchPresenter;
class BatchTray;
class CataloguePresenter;
class Dialogs;
class ImportPresenter;
class DesktopNotices;
class LessonListView;
class WindowToolkit;
class WindowWaiter;

// The program's one window with all its controls. Each control's object name is its form name.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    // `places`: where the program's files go. `shop`: where the course platform is. `endProgram` runs when the window
    // is closed, after the transcoder has been stopped. A close during a batch asks first.
    MainWindow(support::FilePlaces places, const support::ShopProfile& shop, account::SessionCookie& sessionCookie,
        Dialogs& dialogs, support::TaskPool& pool, std::function<void()> endProgram);
    ~MainWindow() override;

    WindowToolkit& toolkit() { return *toolkit_; }
    // Waits on the window's thread while it goes on processing window events.
    WindowWaiter& waiter() { return *waiter_; }
    Dialogs& dialogs() { return dialogs_; }
    QWidget* control(Control control) const { return controls_.at(control); }
    LessonListView& lessonList() const { return *lessonList_; }
    QMenu& menu(WindowMenu menu) { return menu == WindowMenu::C ? contextMenu_ : accountMenu_; }

    // Runs once the window and its controls exist.
    void onMainWindowCreated();
    BatchPresenter& batch() { return *batch_; }
    AccountPresenter& account() { return *account_; }
    CataloguePresenter& catalogue() { return *catalogue_; }
    ImportPresenter& importer() { return *import_; }
    void chooseDownloadDirectory();
    // 设置: the batches' settings in a dialog, written to config.ini when confirmed.
    void openSettings();
    DesktopNotices& notices() { return *notices_; }
    BatchTray& tray() { return *tray_; }
    // Closes the window without asking, a batch in progress stopped: for the end of a session
    // (a signal) and the tray's 退出.
    void quit();
    // Hides the window with the batch going on, its icon in the tray.
    void hideToTray();
    // Brings the window back from the tray or from behind others.
    void showFromTray();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    // Accessible names and descriptions; the main actions' keys.
    void describeControls();
    void attachSkin();
    void onMainWindowDestroyed();

    support::FilePlaces places_;
    support::ShopProfile shop_;
    account::SessionCookie& sessionCookie_;
    Dialogs& dialogs_;
    std::function<void()> endProgram_;
    std::map<Control, QWidget*> controls_;
    LessonListView* lessonList_ = nullptr;
    QMenu contextMenu_;
    QMenu accountMenu_; // the login button's, once logged in
    std::unique_ptr<WindowToolkit> toolkit_;
    std::unique_ptr<WindowWaiter> waiter_;
    std::unique_ptr<DesktopNotices> notices_;
    std::unique_ptr<BatchTray> tray_;
    std::unique_ptr<BatchPresenter> batch_;
    // Their threads reach the window through the toolkit: they end first.
    std::unique_ptr<AccountPresenter> account_;
    std::unique_ptr<CataloguePresenter> catalogue_;
    std::unique_ptr<ImportPresenter> import_;
    bool quitting_ = false;
};

} // namespace mirevan::app
