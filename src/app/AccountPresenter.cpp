#include "app/AccountPresenter.h"

#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"
#include "account/StoredCookie.h"
#include "app/Dialogs.h"
#include "app/WindowToolkit.h"
#include "support/IniFile.h"

namespace mirevan::app {

AccountPresenter::AccountPresenter(WindowToolkit& toolkit, support::Waiter& waiter, const support::ShopProfile& shop,
    account::SessionCookie& cookie, std::string configDirectory)
    : toolkit_(toolkit)
    , shop_(shop)
    , cookie_(cookie)
    , configDirectory_(std::move(configDirectory))
    , job_(waiter)
{ }

void AccountPresenter::checkSessionAtStart()
{
    if (busy())
        return;
    // Disabled meanwhile, so that no login replaces the cookie the check is about to write back.
    toolkit_.setDisabled(Control::按钮_登录, true);
    job_.start([this](std::stop_token stop) {
        const bool stored = !cookie_.get().empty();
        const account::SessionState state = account::checkSession(shop_, cookie_, stop);
        onSessionChecked(state);
        toolkit_.setDisabled(Control::按钮_登录, false);
        // A first start has no login to lose; a later one is told why it must log in again.
        if (stored && state.loggedOut)
            toolkit_.setText(Control::标签1, "登录已失效，请重新登录");
        else if (stored && state.unknown() && !stop.stop_requested())
            toolkit_.setText(Control::标签1, "无法连接到平台");
    });
}

void AccountPresenter::onLoginClicked()
{
    if (busy())
        return;
    toolkit_.setDisabled(Control::按钮_登录, true);
    job_.start([this](std::stop_token stop) {
        account::qrLogin(shop_, configDirectory_, cookie_, *this, std::move(stop), timing_);
    });
}

void AccountPresenter::onQrCodeReady(const account::QrCode& code)
{
    toolkit_.setText(Control::标签8, "请用微信扫码");
    toolkit_.setVisible(Control::外形框1, true);
    toolkit_.setPicture(Control::图片框1, code.bmp);
}

void AccountPresenter::onSessionChecked(const account::SessionState& state)
{
    toolkit_.setText(Control::按钮_登录, state.loggedIn() ? "已登录" : "请登录");
    // Logged in, the button offers 退出登录 instead of a second login. The shop tells an id,
    // not a name: the caption stays 已登录.
    toolkit_.setAccountMenu(state.loggedIn());
    toolkit_.setToolTip(Control::按钮_登录, state.loggedIn() ? "已登录（用户 " + state.userId + "）" : "");
}

void AccountPresenter::logOut()
{
    if (busy())
        return;
    cookie_.set("");
    if (!account::forgetStoredCookie(configDirectory_))
        toolkit_.messageBox("无法删除保存的登录：" + support::configIniPath(configDirectory_), MessageBoxFlags::error);
    toolkit_.setAccountMenu(false);
    toolkit_.setToolTip(Control::按钮_登录, "");
    toolkit_.setText(Control::按钮_登录, "请登录");
    toolkit_.setDisabled(Control::按钮_登录, false);
}

void AccountPresenter::onLoginEnded(account::LoginEnd end)
{
    if (const std::string message = account::loginEndMessage(end); !message.empty())
        toolkit_.messageBox(message, MessageBoxFlags::plain);
    if (end == account::LoginEnd::notRegistered)
        toolkit_.openInBrowser(account::registrationUrl(shop_));
    toolkit_.setPicture(Control::图片框1, {});
    toolkit_.setVisible(Control::外形框1, false);
    toolkit_.setDisabled(Control::按钮_登录, false);
}

} // namespace mirevan::app
