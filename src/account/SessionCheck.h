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
    bool loggedOut = false; // the platform answered that the cookie is logged in no longer

    bool loggedIn() const { return !userId.empty(); }
    // Neither: the platform could not be reached, or its answer could not be read.
    bool unknown() const { return !loggedIn() && !loggedOut; }
};

// Asks the platform who `cookie` belongs to. The request takes a copy of the cookie text, and
// the text as the response leaves it (its cookies merged in) is written back. An expired session
// and a missing network both read as nobody logged in; `loggedOut` and `result` tell them apart.
SessionState checkSession(const support::ShopProfile& shop, SessionCookie& cookie, std::stop_token stop = {});

} // namespace mirevan::account
