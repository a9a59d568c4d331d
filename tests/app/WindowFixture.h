#pragma once

#include "TemporaryDirectory.h"
#include "account/SessionCookie.h"
#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "app/ScriptedDialogs.h"
#include "app/WindowToolkit.h"
#include "support/TaskPool.h"

#include <memory>

// A created main window over a fresh run directory, with scripted dialogs.
struct WindowFixture
{
    explicit WindowFixture(bool created = true)
        : window(std::make_unique<mirevan::app::MainWindow>(
            run.path(), sessionCookie, dialogs, pool, [this] { ++endProgramCalls; }))
    {
        window->show();
        if (created) {
            // No transcoder here: decline the installation.
            dialogs.answerNextBox(mirevan::app::MessageBoxResult::no);
            window->onMainWindowCreated();
            dialogs.forgetShown();
        }
    }

    mirevan::app::WindowToolkit& toolkit() { return window->toolkit(); }
    template<typename Widget = QWidget>
    Widget* control(mirevan::app::Control name) const
    {
        return qobject_cast<Widget*>(window->control(name));
    }

    TemporaryDirectory run;
    mirevan::account::SessionCookie sessionCookie;
    ScriptedDialogs dialogs;
    mirevan::support::TaskPool pool;
    int endProgramCalls = 0;
    std::unique_ptr<mirevan::app::MainWindow> window;
};
