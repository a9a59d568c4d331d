/*
 * Asks the platform for the user's profile with the current session cookie, puts the request's
 * cookies back into it and derives the session's state from the answer.
 */
#include "account/SessionCheck.h"

#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"

namespace mirevan::account {

SessionState checkSession(const support::ShopProfile& shop, SessionCookie& cookie, std::stop_token stop)
{
    web::WebFetchRequest request;
    request.url = userInfoUrl(shop);
    request.cookies = cookie.get();
    request.limits = platformLimits(std::move(stop));
    const support::JsonDocument answer = fetchPlatformJson(request);
    cookie.set(*request.cookies);
    SessionState state {answer.getText("data['user_info']['user_id']"), request.result};
    // Only without a login do the status and code decide whether the session has ended.
    state.loggedOut = !state.loggedIn() && meansLoggedOut(request.status, answer.getText("code"));
    return state;
}

} // namespace mirevan::account
