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
    std::string id {}; // the platform's id for the lesson ("resource_id"), when it gives one
};

// What a catalogue fetch reports, from the thread it runs on.
class CatalogueObserver
{
public:
    virtual ~CatalogueObserver() = default;
    // The lessons of one page, in the platform's order.
    virtual void onPage(const std::vector<CatalogueLesson>& lessons) = 0;
};

// How a catalogue fetch ended.
enum class CatalogueEnd
{
    complete, // a page came without a cursor
    stopped,
    transferFailed, // no answer: `transfer` tells why
    platformError, // an HTTP error or an answer that names an error: `message` is the platform's, if any
    loggedOut, // the platform says the session is logged in no longer
    unreadableAnswer, // not the JSON object the goods API answers with
    // The platform pages without end: a cursor it gave before, an empty page that still has a
    // cursor, or more than maximumCataloguePages pages.
    repeatedCursor,
    emptyPageWithCursor,
    tooManyPages,
};

// No package has more lessons than a thousand pages of them.
inline constexpr int maximumCataloguePages = 1000;

struct CatalogueResult
{
    int lessons = 0; // listed through onPage before the end
    CatalogueEnd end = CatalogueEnd::complete;
    web::WebResult transfer; // the last request's, when it failed
    int httpStatus = 0; // of an answer that is an HTTP error
    std::string platformCode; // the error code an answer named ("2001")
    std::string message; // what the platform said of its error ("msg"), if anything

    bool complete() const { return end == CatalogueEnd::complete; }
};

// Why the catalogue is not complete, as the user is told; empty when it is, or was stopped.
std::string catalogueEndMessage(const CatalogueResult& result);

// The goods API request body for a page: the first when `lastId` is empty, otherwise the page
// after that cursor. Written as JSON, members in the platform's order, no spaces, text in UTF-8.
std::string cataloguePageBody(std::string_view goodsId, std::string_view lastId);

// Fetches the lessons of the package `goodsId` page by page, each request with the session
// cookie as it is then, until a page comes without a cursor, a request or answer fails, the
// paging does not end, or `stop`. Each request is bounded as every platform request is.
CatalogueResult fetchGradeCatalogue(const support::ShopProfile& shop, const account::SessionCookie& cookie,
    std::string_view goodsId, CatalogueObserver& observer, std::stop_token stop = {});

} // namespace mirevan::catalogue
