#include "account/SessionCheck.h"

#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"
#include "support/JsonDocument.h"
#include "support/TextEncoding.h"
#include "web/WebFetch.h"

namespace mirevan::account {

SessionState checkSession(const support::ShopProfile& shop, SessionCookie& cookie)
{
    web::WebFetchRequest request;
    request.url = userInfoUrl(shop);
    request.cookies = cookie.get();
    const std::string body = web::webFetch(request);
    cookie.set(*request.cookies);

    support::JsonDocument document;
    document.load(support::peerText(body));
    return {document.getText("data['user_info']['user_id']"), request.result};
}

} // namespace mirevan::account
