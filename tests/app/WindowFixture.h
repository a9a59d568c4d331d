#pragma once

#include "TemporaryDirectory.h"
#include "account/SessionCookie.h"
#include "app/AccountPresenter.h"
#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "app/ScriptedDialogs.h"
#include "app/WindowToolkit.h"
#include "demo/DemoPlatform.h"
#include "support/FilePlaces.h"
#include "support/TaskPool.h"

#include <QTest>

#include <memory>

// A created main window over fresh places for its files, with scripted dialogs, talking to a demo
// shop of its own (the base), which outlives the window.
struct WindowFixture : DemoPlatform
{
    explicit WindowFixture(bool created = true, mirevan::demo::DemoShopSettings shopSettings = {})
        : DemoPlatform(std::move(shopSettings))
    {
        reopen();
        if (created) {
            // No transcoder here: decline the installation.
            dialogs.answerNextBox(mirevan::app::MessageBoxResult::no);
            window->onMainWindowCreated();
            waitForAccount();
            dialogs.forgetShown();
        }
    }

    // A new window over the same places and shop, as a restart of the program makes it;
    // not created yet.
    void reopen()
    {
        window.reset();
        window = std::make_unique<mirevan::app::MainWindow>(
            places, profile, sessionCookie, dialogs, pool, [this] { ++endProgramCalls; });
        window->show();
    }

    mirevan::app::WindowToolkit& toolkit() { return window->toolkit(); }
    template<typename Widget = QWidget>
    Widget* control(mirevan::app::Control name) const
    {
        return qobject_cast<Widget*>(window->control(name));
    }
    // Until the session check or login in progress has ended.
    bool waitForAccount(int milliseconds = 30000)
    {
        return QTest::qWaitFor([this] { return !window->account().busy(); }, milliseconds);
    }

    TemporaryDirectory run;
    // Each kind of file in a place of its own, as an installed run keeps them.
    const mirevan::support::FilePlaces places = {.layout = mirevan::support::FileLayout::installed,
        .config = run.file("config"),
        .data = run.file("data"),
        .logs = run.file("state/logs"),
        .downloads = run.file("videos")};
    mirevan::account::SessionCookie sessionCookie;
    ScriptedDialogs dialogs;
    mirevan::support::TaskPool pool;
    int endProgramCalls = 0;
    std::unique_ptr<mirevan::app::MainWindow> window;
};
