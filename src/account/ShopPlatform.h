#pragma once

#include "support/JsonDocument.h"
#include "support/ShopProfile.h"
#include "web/WebFetch.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace mirevan::account {

// The course platform's addresses for a shop, and how the program introduces itself there.

// The browser the platform's web pages expect; the account and catalogue requests send it.
inline constexpr std::string_view platformUserAgent = "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, "
                                                      "like Gecko) Chrome/78.0.3904.108 Safari/537.36";

std::string shopPageUrl(const support::ShopProfile& shop);
std::string qrCodeUrl(const support::ShopProfile& shop);
// The login code comes from the platform: it is percent-encoded where it is not URL-safe.
std::string loginStatusUrl(const support::ShopProfile& shop, std::string_view loginCode);
std::string userInfoUrl(const support::ShopProfile& shop);
// Where a WeChat user who is not yet a customer of the shop registers.
std::string registrationUrl(const support::ShopProfile& shop);

// What bounds every platform request: 30 s in all (a server that drips its answer cannot hold a
// login or a catalogue for longer), 8 MiB of JSON at the most, and the caller's stop.
web::TransferLimits platformLimits(std::stop_token stop);

// Whether an answer of the platform says that the session it was sent is no longer (or never
// was) logged in: HTTP 401, or its error code for "未登录".
bool meansLoggedOut(int httpStatus, std::string_view platformCode);

// The platform's answer to a `webFetch` request, read as a JSON document.
support::JsonDocument fetchPlatformJson(web::WebFetchRequest& request);

} // namespace mirevan::account
