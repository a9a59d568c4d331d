#pragma once

#include "TemporaryDirectory.h"
#include "account/SessionCookie.h"
#include "app/MainWindow.h"
#include "app/ScriptedDialogs.h"
#include "support/TaskPool.h"

#include <memory>

// A created main window over a fresh run directory, with scripted dialogs.
struct WindowFixture
{
    explicit WindowFixture(bool created = true)
        : window(std::make_unique<MainWindow>(run.path(), sessionCookie, dialogs, pool, [this] { ++endProgramCalls; }))
    {
        window->show();
        if (created) {
            dialogs.answerNextBox(MessageBoxResult::no); // no transcoder here: decline the installation
            window->onMainWindowCreated();
            dialogs.forgetShown();
        }
    }

    WindowToolkit& toolkit() { return window->toolkit(); }
    template<typename Widget = QWidget>
    Widget* control(Control name) const
    {
        return qobject_cast<Widget*>(window->control(name));
    }

    TemporaryDirectory run;
    SessionCookie sessionCookie;
    ScriptedDialogs dialogs;
    TaskPool pool;
    int endProgramCalls = 0;
    std::unique_ptr<MainWindow> window;
};
