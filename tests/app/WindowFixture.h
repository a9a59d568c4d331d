#pragma once

#include "TemporaryDirectory.h"
#include "account/SessionCookie.h"
#include "app/AccountPresenter.h"
#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "app/ScriptedDialogs.h"
#include "app/WindowToolkit.h"
#include "demo/DemoShop.h"
#include "support/ShopProfile.h"
#include "support/TaskPool.h"

#include <QTest>

#include <memory>

// A created main window over a fresh run directory, with scripted dialogs, talking to a demo
// shop of its own.
struct WindowFixture
{
    explicit WindowFixture(bool created = true, mirevan::demo::DemoShopSettings shopSettings = {})
        : shop(std::move(shopSettings))
    {
        shop.start();
        shopUrl = shop.baseUrl();
        profile.shopBaseUrl = shopUrl;
        window = std::make_unique<mirevan::app::MainWindow>(
            run.path(), profile, sessionCookie, dialogs, pool, [this] { ++endProgramCalls; });
        window->show();
        if (created) {
            // No transcoder here: decline the installation.
            dialogs.answerNextBox(mirevan::app::MessageBoxResult::no);
            window->onMainWindowCreated();
            waitForAccount();
            dialogs.forgetShown();
        }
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
    mirevan::demo::DemoShop shop;
    std::string shopUrl;
    mirevan::support::ShopProfile profile = mirevan::support::shopProfile;
    mirevan::account::SessionCookie sessionCookie;
    ScriptedDialogs dialogs;
    mirevan::support::TaskPool pool;
    int endProgramCalls = 0;
    std::unique_ptr<mirevan::app::MainWindow> window;
};
