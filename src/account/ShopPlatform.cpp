/*
 * Builds the addresses of the shop's pages and login calls and interprets the platform's answers.
 * The `/auth` addresses share a helper that already opens the query with the app id, so a further
 * parameter is joined with `&`. The functions keep no state between calls.
 */
#include "account/ShopPlatform.h"

#include "support/TextEncoding.h"

#include <curl/curl.h>

#include <memory>

namespace mirevan::account {

namespace {

std::string withAppId(const support::ShopProfile& shop, std::string_view path)
{
    return std::string(shop.shopBaseUrl) + std::string(path) + "?app_id=" + std::string(shop.shopAppId);
}

// RFC 3986: everything but the unreserved characters is escaped.
std::string queryValue(std::string_view value)
{
    if (value.empty()) // a length of 0 would make curl measure the text itself
        return {};
    // curl allocates the escaped text, so it has to go back through `curl_free`; the smart pointer
    // sees to that even if building the string throws. The text "a b/c" becomes "a%20b%2Fc".
    const std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
    // curl returns null when it cannot escape, and a std::string must not be built from null.
    return escaped ? std::string(escaped.get()) : std::string();
}

} // namespace

std::string shopPageUrl(const support::ShopProfile& shop)
{
    return std::string(shop.shopBaseUrl) + "/page/624040";
}

std::string qrCodeUrl(const support::ShopProfile& shop)
{
    return withAppId(shop, "/auth/authorize_qr_code");
}

std::string loginStatusUrl(const support::ShopProfile& shop, std::string_view loginCode)
{
    return withAppId(shop, "/auth/authorize_status") + "&code=" + queryValue(loginCode);
}

std::string userInfoUrl(const support::ShopProfile& shop)
{
    return withAppId(shop, "/auth/get_user_info");
}

std::string registrationUrl(const support::ShopProfile& shop)
{
    return std::string(shop.shopBaseUrl) + "/index";
}

web::TransferLimits platformLimits(std::stop_token stop)
{
    return {.total = std::chrono::seconds(30), .bodyBytes = 8 << 20, .stop = std::move(stop)};
}

bool meansLoggedOut(int httpStatus, std::string_view platformCode)
{
    return httpStatus == 401 || platformCode == "2001";
}

support::JsonDocument fetchPlatformJson(web::WebFetchRequest& request)
{
    support::JsonDocument document;
    document.load(support::peerText(web::webFetch(request)));
    return document;
}

} // namespace mirevan::account
