#pragma once

#include "account/QrLogin.h"
#include "support/BackgroundJob.h"
#include "support/ShopProfile.h"

#include <string>

namespace mirevan::account {
class SessionCookie;
} // namespace mirevan::account

namespace mirevan::app {

class WindowToolkit;

// The login button and the QR panel: the check of the stored session at start-up and the
// WeChat QR-code login, each on a thread of its own so that the window never waits for the
// platform.
class AccountPresenter final : public account::LoginObserver
{
public:
    AccountPresenter(WindowToolkit& toolkit, support::Waiter& waiter, const support::ShopProfile& shop,
        account::SessionCookie& cookie, std::string configDirectory);

    // The stored session's check; the login button takes no click until it has the answer.
    void checkSessionAtStart();
    // The click handler of the login button.
    void onLoginClicked();
    // The account menu's 退出登录: the session goes, from memory and from config.ini.
    void logOut();
    bool busy() const { return job_.running(); }
    void setLoginTiming(account::LoginTiming timing) { timing_ = timing; }

    // From the login's thread.
    void onQrCodeReady(const account::QrCode& code) override;
    void onStatus(const std::string&) override { }
    void onSessionChecked(const account::SessionState& state) override;
    void onLoginEnded(account::LoginEnd end) override;

private:
    WindowToolkit& toolkit_;
    const support::ShopProfile& shop_;
    account::SessionCookie& cookie_;
    std::string configDirectory_; // where the login is stored
    account::LoginTiming timing_;
    support::BackgroundJob job_; // last: it ends before what it uses
};

} // namespace mirevan::app
