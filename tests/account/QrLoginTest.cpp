/*
 * Runs whole QR logins against platforms started by the tests and checks what the user, the disk
 * and the server each see. qrLogin reports to a RecordingObserver, whose hook plays the phone:
 * after a chosen poll it opens the code's address, and the next poll brings the new status. Most
 * timings are short so that an ending is reached quickly; the long ones prove that a stop, and not
 * a time limit, ended the attempt. Cookie text, the status address and checkSession are also
 * tested by themselves.
 */
#include "account/QrLogin.h"

#include "TemporaryDirectory.h"
#include "account/QrDecode.h"
#include "account/SessionCheck.h"
#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"
#include "account/StoredCookie.h"
#include "demo/DemoPlatform.h"
#include "support/TextRules.h"
#include "web/HostilePlatform.h"
#include "web/WebFetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

using namespace mirevan;
using namespace mirevan::account;

namespace {

using Platform = DemoPlatform;

// Keeps what a login reports. ends is a list so that a test can see that the end was told exactly
// once.
struct RecordingObserver final : LoginObserver
{
    void onQrCodeReady(const QrCode& ready) override { code = ready; }
    void onStatus(const std::string& status) override
    {
        // The status is stored before the hook runs, so the count passed on includes it: the first
        // poll gives 1.
        statuses.push_back(status);
        if (afterStatus)
            afterStatus(statuses.size());
    }
    void onSessionChecked(const SessionState& state) override { checked = state; }
    void onLoginEnded(LoginEnd end) override { ends.push_back(end); }

    // The phone: opens the code's address.
    void scan(const std::string& suffix = {}) const
    {
        // The call blocks until the transfer ends, so the platform has handled the scan before the
        // next poll. code must already be set.
        web::WebFetchRequest request;
        request.url = code->text + suffix;
        web::webFetch(request);
    }

    std::optional<QrCode> code;
    std::vector<std::string> statuses;
    std::optional<SessionState> checked;
    std::vector<LoginEnd> ends;
    std::function<void(size_t polls)> afterStatus;
};

std::set<std::string> cookieItems(std::string_view text)
{
    // A set, so that cookie texts compare equal whatever their order: "a=1; b=2;" gives a=1 and
    // b=2. The empty item that a trailing semicolon can leave is erased.
    std::set<std::string> items;
    for (std::string_view item : support::splitText(text, ";"))
        items.emplace(support::trimBlanks(item));
    items.erase("");
    return items;
}

// The pause between polls, then the time the whole attempt may take.
const LoginTiming quick {std::chrono::milliseconds(20), std::chrono::seconds(20)};

} // namespace

TEST(QrLogin, UserInfoCookieTurnsEveryApostropheIntoAQuote)
{
    // The nickname and the token both hold an apostrophe, to show that the replacement reaches the
    // user's data and the token as well.
    const UserInfo user {"appA", "u_1", "Li", "O'Neil 小明", "https://a.test/x.png", "138"};
    EXPECT_EQ(userInfoCookie(user, "tok'en"),
        R"(; userInfo={"app_id":"appA","user_id":"u_1","wx_name":"Li","wx_nickname":"O"Neil 小明",)"
        R"("wx_avatar":"https://a.test/x.png","wx_gender":1,"birth":null,"address":null,"job":null,"company":null,)"
        R"("wx_account":"","phone":"138","pc_user_key":"tok"en"}; app_id="appA")");
}

TEST(QrLogin, StatusAddressEncodesTheLoginCodeOnlyWhereNeeded)
{
    support::ShopProfile shop = support::shopProfile;
    shop.shopBaseUrl = "https://shop.test";
    shop.shopAppId = "app123456789012";
    const std::string prefix = "https://shop.test/auth/authorize_status?app_id=app123456789012&code=";
    // Letters, digits, hyphen, underscore, dot and tilde pass unchanged. Other characters are
    // escaped byte by byte in UTF-8, so 码 becomes three escapes, and a space is %20, not a plus
    // sign.
    for (const auto& [code, sent] : std::vector<std::pair<std::string, std::string>> {
             {"5d41402abc4b2a76", "5d41402abc4b2a76"},
             {"A-b_c.d~9", "A-b_c.d~9"},
             {"a b&c=d#e", "a%20b%26c%3Dd%23e"},
             {"码/?", "%E7%A0%81%2F%3F"},
             {"", ""},
         }) {
        EXPECT_EQ(loginStatusUrl(shop, code), prefix + sent);
    }
}

TEST(QrLogin, ConfirmedLoginBuildsStoresAndChecksTheSession)
{
    demo::DemoShopSettings settings;
    settings.user.wxNickname = "O'Neil 小明";
    Platform platform(settings);
    TemporaryDirectory run;
    SessionCookie cookie;
    RecordingObserver observer;
    // The scan follows the third poll, so three polls answer 9000 and the fourth answers 0.
    observer.afterStatus = [&](size_t polls) {
        if (polls == 3)
            observer.scan();
    };

    EXPECT_EQ(qrLogin(platform.profile, run.path(), cookie, observer, {}, quick), LoginEnd::confirmed);
    EXPECT_EQ(observer.ends, std::vector<LoginEnd> {LoginEnd::confirmed});
    EXPECT_EQ(observer.statuses, (std::vector<std::string> {"9000", "9000", "9000", "0"}));

    // The code shows the address the platform gave, and the attempt's code goes with each poll.
    ASSERT_TRUE(observer.code);
    EXPECT_EQ(observer.code->text, platform.url + "/qr/scan?code=" + observer.code->loginCode);
    EXPECT_EQ(decodeQr(*readMonoBmp(observer.code->bmp)), observer.code->text);

    const auto requests = platform.shop.requests();
    ASSERT_GE(requests.size(), 7u);
    EXPECT_EQ(requests[0].target, "/page/624040");
    EXPECT_EQ(requests[1].target, "/auth/authorize_qr_code?app_id=" + std::string(platform.profile.shopAppId));
    for (size_t i : {0, 1})
        EXPECT_EQ(requests[i].header("User-Agent"), platformUserAgent);
    const std::string shopCookies = requests[1].header("Cookie");
    EXPECT_EQ(cookieItems(shopCookies).size(), 2u) << shopCookies;
    EXPECT_EQ(observer.code->shopCookies, shopCookies);

    const auto polls = platform.shop.requests("/auth/authorize_status");
    ASSERT_EQ(polls.size(), 4u);
    for (const demo::DemoRequest& poll : polls) {
        EXPECT_EQ(poll.target, loginStatusUrl(platform.profile, observer.code->loginCode).substr(platform.url.size()));
        // The polls carry no cookies; the login code in the address identifies the attempt.
        EXPECT_EQ(poll.header("Cookie"), "");
    }

    // The user information goes out with the shop's cookies and the token, then once more for
    // the check.
    const auto userInfo = platform.shop.requests("/auth/get_user_info");
    ASSERT_EQ(userInfo.size(), 2u);
    const std::string sent = userInfo[0].header("Cookie");
    ASSERT_TRUE(sent.starts_with(shopCookies + "; pc_user_key=")) << sent;
    // The token is the last item of this header, so it is what remains after the shop's cookies
    // and the 14 characters of "; pc_user_key=".
    const std::string token = sent.substr(shopCookies.size() + 14);

    // Stored: the shop piece as the response left it (its cookie merged in), then the profile.
    const std::string stored = readStoredCookie(run.path());
    const UserInfo user {std::string(platform.profile.shopAppId), settings.user.userId, settings.user.wxName,
        settings.user.wxNickname, settings.user.wxAvatar, settings.user.phone};
    // The profile piece must close the stored text letter for letter. The part before it is
    // compared as a set, so the order that merging gives the cookies does not matter.
    const std::string piece = userInfoCookie(user, token);
    ASSERT_TRUE(stored.ends_with(piece)) << stored;
    EXPECT_NE(piece.find(R"("wx_nickname":"O"Neil 小明")"), std::string::npos);
    std::set<std::string> expected = cookieItems(shopCookies);
    expected.insert({"pc_user_key=" + token, "shop_visited=1"});
    EXPECT_EQ(cookieItems(stored.substr(0, stored.size() - piece.size())), expected);

    ASSERT_TRUE(observer.checked);
    EXPECT_EQ(observer.checked->userId, settings.user.userId);
    EXPECT_TRUE(cookie.get().find("pc_user_key=" + token) != std::string::npos);
}

TEST(QrLogin, StatusAsJsonTextReadsAsItsDigits)
{
    demo::DemoShopSettings settings;
    // The platform now sends the status as a JSON string instead of a number; the observer must
    // see the same digits either way.
    settings.statusAsText = true;
    Platform platform(settings);
    TemporaryDirectory run;
    SessionCookie cookie;
    RecordingObserver observer;
    observer.afterStatus = [&](size_t polls) {
        if (polls == 1)
            observer.scan();
    };
    EXPECT_EQ(qrLogin(platform.profile, run.path(), cookie, observer, {}, quick), LoginEnd::confirmed);
    EXPECT_EQ(observer.statuses, (std::vector<std::string> {"9000", "0"}));
}

TEST(QrLogin, EndsAtTheFinalStatusesAndOnStop)
{
    // The attempts below share one directory and one cookie, so the last check can show that none
    // of them left a session.
    Platform platform;
    TemporaryDirectory run;
    SessionCookie cookie;
    {
        RecordingObserver observer;
        // The suffix makes the platform treat the phone's user as unregistered, so the second poll
        // answers 9001.
        observer.afterStatus = [&](size_t) { observer.scan("&unregistered=1"); };
        EXPECT_EQ(qrLogin(platform.profile, run.path(), cookie, observer, {}, quick), LoginEnd::notRegistered);
        EXPECT_EQ(observer.statuses, (std::vector<std::string> {"9000", "9001"}));
    }
    {
        // A stop ends the pause between polls at once; without it this would wait a minute.
        std::stop_source stop;
        RecordingObserver observer;
        observer.afterStatus = [&](size_t) { stop.request_stop(); };
        const LoginTiming slow {std::chrono::minutes(1), std::chrono::minutes(5)};
        EXPECT_EQ(qrLogin(platform.profile, run.path(), cookie, observer, stop.get_token(), slow), LoginEnd::cancelled);
        EXPECT_EQ(observer.ends, std::vector<LoginEnd> {LoginEnd::cancelled});
    }
    {
        demo::DemoShopSettings settings;
        // A code that expires at once: the first poll already answers 9004.
        settings.codeLifetime = std::chrono::seconds(0);
        Platform expiring(settings);
        RecordingObserver observer;
        EXPECT_EQ(qrLogin(expiring.profile, run.path(), cookie, observer, {}, quick), LoginEnd::expired);
        EXPECT_EQ(observer.statuses, std::vector<std::string> {"9004"});
    }
    EXPECT_EQ(loginEndMessage(LoginEnd::expired), "二维码已失效");
    EXPECT_EQ(loginEndMessage(LoginEnd::notRegistered), "请先到网站注册并绑定手机号，然后再来扫码登录");
    EXPECT_EQ(cookie.get(), "");
}

TEST(QrLogin, ASessionThatCannotBeStoredServesThisRunAndSaysSo)
{
    Platform platform;
    TemporaryDirectory run;
    TemporaryDirectory config;
    // A private configuration directory keeps the test away from the user's real key. The old
    // value is saved to be put back at the end; an unset variable comes back empty, which the XDG
    // rules treat as unset.
    const std::string configHome = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    std::filesystem::create_directories(cookieKeyPath()); // a directory where the key would go
    SessionCookie cookie;
    RecordingObserver observer;
    observer.afterStatus = [&](size_t) { observer.scan(); };
    // Keeps anything printed about the failed storing out of the test's output; its text is not
    // checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qrLogin(platform.profile, run.path(), cookie, observer, {}, quick), LoginEnd::notStored);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(observer.ends, std::vector<LoginEnd> {LoginEnd::notStored});
    ASSERT_TRUE(observer.checked);
    // The session works from memory although nothing can be read back from disk.
    EXPECT_TRUE(observer.checked->loggedIn());
    EXPECT_NE(cookie.get().find("pc_user_key="), std::string::npos);
    EXPECT_EQ(readStoredCookie(run.path()), "");
    EXPECT_EQ(loginEndMessage(LoginEnd::notStored), "登录成功，但无法保存登录状态，下次启动需要重新登录");
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
}

TEST(QrLogin, AStatusThatDripsInEndsWithTheAttemptOrAtOnceOnAStop)
{
    HostilePlatform platform([](const HostileServer::Request& request, HostileServer::Connection& connection) {
        if (request.path() != "/auth/authorize_status")
            return false;
        dripForever(connection);
        return true;
    });
    TemporaryDirectory run;
    SessionCookie cookie;
    {
        RecordingObserver observer;
        // The attempt has one second, so a poll whose answer never completes must be cut off when
        // that time is over.
        const LoginTiming brief {std::chrono::milliseconds(20), std::chrono::seconds(1)};
        EXPECT_EQ(qrLogin(platform.profile, run.path(), cookie, observer, {}, brief), LoginEnd::expired);
        EXPECT_EQ(observer.ends, std::vector<LoginEnd> {LoginEnd::expired});
    }
    {
        // Only the stop can end this poll soon: the attempt has five minutes.
        std::stop_source stop;
        RecordingObserver observer;
        std::thread stopper([&] {
            // The first attempt already left one status request in the server's record, so the
            // second one is this attempt's poll.
            platform.server.waitForRequests("/auth/authorize_status", 2);
            stop.request_stop();
        });
        const LoginTiming patient {std::chrono::seconds(1), std::chrono::minutes(5)};
        EXPECT_EQ(
            qrLogin(platform.profile, run.path(), cookie, observer, stop.get_token(), patient), LoginEnd::cancelled);
        // Joined before stop goes out of scope, and because destroying a std::thread that is still
        // joinable ends the program.
        stopper.join();
        EXPECT_EQ(observer.statuses, std::vector<std::string> {}); // the poll was ended, not answered
        EXPECT_EQ(observer.ends, std::vector<LoginEnd> {LoginEnd::cancelled});
    }
}

TEST(QrLogin, NoPlatformGivesNoQrCode)
{
    Platform platform;
    platform.shop.stop();
    TemporaryDirectory run;
    SessionCookie cookie;
    RecordingObserver observer;
    EXPECT_EQ(qrLogin(platform.profile, run.path(), cookie, observer, {}, quick), LoginEnd::noQrCode);
    EXPECT_FALSE(observer.code);
    EXPECT_TRUE(observer.statuses.empty());
}

TEST(SessionCheck, AsksThePlatformWhoTheCookieBelongsTo)
{
    // A platform that answers properly but names no user: this must count as not logged in, yet
    // not as a failed request.
    demo::DemoShopSettings noUserId;
    noUserId.user.userId = "";
    for (const bool userIdGiven : {true, false}) {
        Platform platform(userIdGiven ? demo::DemoShopSettings {} : noUserId);
        SessionCookie cookie;
        // No cookie at all: the request goes out without one.
        EXPECT_FALSE(checkSession(platform.profile, cookie).loggedIn());
        // at(0) throws if no request arrived, so a missing request cannot pass for one without a
        // cookie.
        EXPECT_EQ(platform.shop.requests("/auth/get_user_info").at(0).header("Cookie"), "");

        const std::string session = "pc_user_key=" + platform.shop.signIn();
        cookie.set(session);
        const SessionState state = checkSession(platform.profile, cookie);
        EXPECT_EQ(state.loggedIn(), userIdGiven);
        EXPECT_EQ(state.userId, userIdGiven ? demo::DemoUser().userId : "");
        EXPECT_TRUE(state.result.ok());
        // The response's cookie is merged into the session.
        EXPECT_EQ(cookieItems(cookie.get()), (std::set<std::string> {session, "shop_visited=1"}));
    }

    // With the platform down the state is again not logged in, but now result holds an error,
    // which sets this apart from an answer that names no user.
    Platform down;
    down.shop.stop();
    SessionCookie cookie;
    const SessionState state = checkSession(down.profile, cookie);
    EXPECT_FALSE(state.loggedIn());
    EXPECT_FALSE(state.result.ok());
}
