/*
 * Runs a login by QR code from the first request to the stored session. One web session reads the
 * shop page and then asks for the code, whose login code names the attempt in each status poll.
 * Polling goes on until a final status, a stop or the attempt's deadline. A confirmation brings
 * the user token, which together with the shop page's cookies fetches the profile; the session
 * cookie is put together from all of these, set for this run, written to the configuration and
 * checked. The observer is called along the way, on the thread that runs the login.
 */
#include "account/QrLogin.h"

#include "account/QrBitmap.h"
#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"
#include "account/StoredCookie.h"
#include "support/JsonDocument.h"
#include "web/HttpSession.h"
#include "web/WebFetch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace mirevan::account {

namespace {

// Waits until `until`, or less when a stop is requested; false then.
bool pauseUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop)
{
    std::mutex mutex;
    // The _any variant is needed because its waits accept a stop token, so a stop request wakes
    // the thread early.
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wakeup goes back to waiting.
    return !stopped.wait_until(lock, stop, until, [] { return false; });
}

// After the platform confirmed the login: the user's profile, the new session cookie, stored.
// Nothing is kept after a stop, which leaves the profile unread.
LoginEnd storeSession(const support::ShopProfile& shop, const std::string& configDirectory, SessionCookie& cookie,
    const QrCode& code, const support::JsonDocument& status, const std::stop_token& stop)
{
    const std::string userToken = status.getText("data.token");
    web::WebFetchRequest request;
    request.url = userInfoUrl(shop);
    request.cookies = code.shopCookies + "; pc_user_key=" + userToken;
    request.limits = platformLimits(stop);
    const support::JsonDocument info = fetchPlatformJson(request);
    // Checked before anything is changed: a request cut short has no profile, and its empty fields
    // would replace the session in memory and on disk.
    if (stop.stop_requested())
        return LoginEnd::cancelled;
    const UserInfo user {
        info.getText("data['user_info']['app_id']"),
        info.getText("data['user_info']['user_id']"),
        info.getText("data['user_info']['wx_name']"),
        info.getText("data['user_info']['wx_nickname']"),
        info.getText("data['user_info']['wx_avatar']"),
        info.getText("data['user_info'].phone"),
    };
    const std::string session = *request.cookies + userInfoCookie(user, userToken);
    // Set before the write, so that a configuration that cannot be written does not cost the user
    // the login.
    cookie.set(session);
    // Not stored: the session still serves this run.
    return writeStoredCookie(configDirectory, session) ? LoginEnd::confirmed : LoginEnd::notStored;
}

} // namespace

std::string loginEndMessage(LoginEnd end)
{
    // There is no default case, so compilers that check switches over enums can point here when an
    // end is added.
    switch (end) {
    case LoginEnd::expired:
        return "二维码已失效";
    case LoginEnd::notRegistered:
        return "请先到网站注册并绑定手机号，然后再来扫码登录";
    case LoginEnd::notStored:
        return "登录成功，但无法保存登录状态，下次启动需要重新登录";
    case LoginEnd::noQrCode:
    case LoginEnd::confirmed:
    case LoginEnd::cancelled:
        break;
    }
    return {};
}

std::optional<QrCode> fetchQrCode(const support::ShopProfile& shop, std::stop_token stop)
{
    web::HttpSession session;
    session.setLimits(platformLimits(std::move(stop)));
    session.setCookieHandling(true);
    session.open("GET", shopPageUrl(shop));
    session.setUserAgent(platformUserAgent);
    session.send();
    QrCode code;
    // Taken between the two requests, while the shop page is the latest response; storeSession
    // sends them again with the profile request.
    code.shopCookies = session.responseCookies();

    // The session sends the shop page's cookies along.
    session.open("GET", qrCodeUrl(shop));
    session.setUserAgent(platformUserAgent);
    session.send();
    support::JsonDocument document;
    document.load(session.responseText());
    code.text = document.getText("data['qr_code_url']");
    // The results of the two sends are not looked at; an attempt without an address to encode ends
    // here.
    if (code.text.empty())
        return std::nullopt;
    code.bmp = renderQrBitmap(code.text);
    if (code.bmp.empty())
        return std::nullopt;
    code.loginCode = document.getText("data.code");
    return code;
}

std::string userInfoCookie(const UserInfo& user, std::string_view userToken)
{
    // Starts with "; " because it is appended to an existing cookie text. The apostrophes spare
    // escaping here and become double quotes below.
    std::string piece = "; userInfo={'app_id':'" + user.appId + "','user_id':'" + user.userId + "','wx_name':'"
        + user.wxName + "','wx_nickname':'" + user.wxNickname + "','wx_avatar':'" + user.wxAvatar
        + "','wx_gender':1,'birth':null,'address':null,'job':null,'company':null,'wx_account':'','phone':'" + user.phone
        + "','pc_user_key':'" + std::string(userToken) + "'}; app_id='" + user.appId + "'";
    std::replace(piece.begin(), piece.end(), '\'', '"');
    return piece;
}

LoginEnd qrLogin(const support::ShopProfile& shop, const std::string& configDirectory, SessionCookie& cookie,
    LoginObserver& observer, std::stop_token stop, LoginTiming timing)
{
    // The lambda gathers all the ways out, so onLoginEnded is called once whichever return is
    // taken.
    const LoginEnd end = [&] {
        const std::optional<QrCode> code = fetchQrCode(shop, stop);
        if (!code)
            return stop.stop_requested() ? LoginEnd::cancelled : LoginEnd::noQrCode;
        observer.onQrCodeReady(*code);

        // A network that is down gives no final status: the attempt ends at its limit, and the
        // pause keeps the polls from running flat out meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + timing.attemptLimit;
        for (;;) {
            // Also catches a stop that came during the pause of the round before.
            if (stop.stop_requested())
                return LoginEnd::cancelled;
            web::WebFetchRequest request;
            request.url = loginStatusUrl(shop, code->loginCode);
            request.limits = platformLimits(stop);
            // An answer that drips in cannot hold the attempt past its limit.
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The time left may be zero or negative by now, so it is raised to 1 ms. With 400 ms
            // left the request gets 400 ms, and with minutes left it keeps its usual total.
            request.limits.total = std::clamp(left, std::chrono::milliseconds(1), *request.limits.total);
            const support::JsonDocument response = fetchPlatformJson(request);
            // Comes before the status is read, so the answer of an interrupted request is not
            // reported to the observer.
            if (stop.stop_requested())
                return LoginEnd::cancelled;
            const std::string status = response.getObject("code").toJson();
            observer.onStatus(status);
            if (status == "9004")
                return LoginEnd::expired;
            if (status == "9001")
                return LoginEnd::notRegistered;
            if (status == "0") {
                const LoginEnd stored = storeSession(shop, configDirectory, cookie, *code, response, stop);
                // A session that could not be stored is checked too, since `cookie` already holds
                // it.
                if (stored != LoginEnd::cancelled)
                    observer.onSessionChecked(checkSession(shop, cookie, stop));
                return stored;
            }
            const auto now = std::chrono::steady_clock::now();
            // Statuses other than the three above, or none at all, lead here, and time alone ends
            // the attempt.
            if (now >= deadline)
                return LoginEnd::expired;
            // The pause is cut at the deadline: with 300 ms left and a 1000 ms pause, the last
            // poll comes after 300 ms.
            if (!pauseUntil(std::min(deadline, now + timing.pollPause), stop))
                return LoginEnd::cancelled;
        }
    }();
    observer.onLoginEnded(end);
    return end;
}

} // namespace mirevan::account
