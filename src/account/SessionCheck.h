#pragma once

#include "support/ShopProfile.h"
#include "web/WebResult.h"

#include <stop_token>
#include <string>

namespace mirevan::account {

class SessionCookie;

// What the platform says of a session cookie.
struct SessionState
{
    std::string userId; // empty: nobody is logged in, or the platform could not tell
    web::WebResult result; // why there was no answer, if there was none

    bool loggedIn() const { return !userId.empty(); }
};

// Asks the platform who `cookie` belongs to. The request takes a copy of the cookie text, and
// the text as the response leaves it (its cookies merged in) is written back. An expired session
// and a missing network both read as nobody logged in; `result` tells them apart.
SessionState checkSession(const support::ShopProfile& shop, SessionCookie& cookie, std::stop_token stop = {});

} // namespace mirevan::account
