#pragma once

#include "account/SessionCheck.h"
#include "support/ShopProfile.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::account {

class SessionCookie;

// A login attempt's QR code, as the platform issued it.
struct QrCode
{
    std::string text; // what the code encodes: the address the phone opens
    std::vector<unsigned char> bmp; // the symbol alone, as BMP file bytes
    std::string loginCode; // names the attempt in the status requests
    std::string shopCookies; // the cookies the shop page set
};

// How a login attempt ended.
enum class LoginEnd
{
    noQrCode, // the platform gave no QR code
    expired, // the code expired, or no final status came in time
    notRegistered, // the WeChat user is not a customer of the shop: registration comes first
    confirmed, // the session is stored and checked
    notStored, // confirmed and checked, but it could not be stored: it serves this run only
    cancelled,
};

// What the user is told of an end; empty when the end speaks for itself.
std::string loginEndMessage(LoginEnd end);

// What the login reports while it runs, from its own thread.
class LoginObserver
{
public:
    virtual ~LoginObserver() = default;
    virtual void onQrCodeReady(const QrCode& code) = 0;
    // Each status the platform answered, as the JSON text of its value: "9000" whether it came as
    // a number or as a text of digits.
    virtual void onStatus(const std::string& status) = 0;
    // After a confirmed login, before the attempt ends.
    virtual void onSessionChecked(const SessionState& state) = 0;
    virtual void onLoginEnded(LoginEnd end) = 0;
};

struct LoginTiming
{
    std::chrono::milliseconds pollPause {1000};
    // Without a final status by then the code counts as expired.
    std::chrono::milliseconds attemptLimit {std::chrono::minutes(5)};
};

// The profile fields a confirmed login stores in the session cookie.
struct UserInfo
{
    std::string appId;
    std::string userId;
    std::string wxName;
    std::string wxNickname;
    std::string wxAvatar;
    std::string phone;
};

// The shop's QR code for a new attempt: the shop page is read first, and its cookies go with
// the QR-code request. Nothing when the platform gives no code or it cannot be drawn, or on a stop.
std::optional<QrCode> fetchQrCode(const support::ShopProfile& shop, std::stop_token stop = {});

// The cookie piece the shop's web pages keep the user's profile in, every apostrophe turned into
// a double quote as the platform writes it.
std::string userInfoCookie(const UserInfo& user, std::string_view userToken);

// A whole login: QR code, status polls until a final status, and after a confirmation the new
// session in `cookie` and, protected, in the config.ini of `configDirectory`, then its check. Every
// request ends with the attempt's limit or a stop, however slowly the platform answers.
LoginEnd qrLogin(const support::ShopProfile& shop, const std::string& configDirectory, SessionCookie& cookie,
    LoginObserver& observer, std::stop_token stop, LoginTiming timing = {});

} // namespace mirevan::account
