#pragma once

#include "support/ShopProfile.h"
#include "web/WebResult.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::account {
class SessionCookie;
} // namespace mirevan::account

namespace mirevan::catalogue {

// One lesson of a course package, its values as the platform gives them.
struct CatalogueLesson
{
    std::string title;
    std::string link; // the lesson's M3U8 playlist
    std::string startAt; // the lecture time
};

// What a catalogue fetch reports, from the thread it runs on.
class CatalogueObserver
{
public:
    virtual ~CatalogueObserver() = default;
    // The lessons of one page, in the platform's order.
    virtual void onPage(const std::vector<CatalogueLesson>& lessons) = 0;
};

struct CatalogueResult
{
    int lessons = 0;
    // How the last request ended: a failure here ended the paging early.
    web::WebResult result;
};

// The goods API request body for a page: the first when `lastId` is empty, otherwise the page
// after that cursor. Written as JSON, members in the platform's order, no spaces, text in UTF-8.
std::string cataloguePageBody(std::string_view goodsId, std::string_view lastId);

// Fetches the lessons of the package `goodsId` page by page, each request with the session
// cookie as it is then, until a page comes without a cursor, a request fails, or `stop`.
CatalogueResult fetchGradeCatalogue(const support::ShopProfile& shop, const account::SessionCookie& cookie,
    std::string_view goodsId, CatalogueObserver& observer, std::stop_token stop = {});

} // namespace mirevan::catalogue
