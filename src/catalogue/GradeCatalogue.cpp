/*
 * Fetches the lessons of one goods id page by page and passes each page that has lessons to an
 * observer. fetchGradeCatalogue() posts the body from cataloguePageBody(), extracts the lessons
 * with lessonsOf(), and sends the answer's last_id with the next request until that is empty. The
 * result counts the lessons and tells how the run ended, which catalogueEndMessage() puts into
 * words. Pages already handed over are not taken back when a later one fails, so a failed run can
 * still have lessons.
 */
#include "catalogue/GradeCatalogue.h"

#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"
#include "support/JsonDocument.h"
#include "web/HttpSession.h"

#include <nlohmann/json.hpp>
#include <set>

namespace mirevan::catalogue {

namespace {

std::vector<CatalogueLesson> lessonsOf(const support::JsonDocument& page)
{
    std::vector<CatalogueLesson> lessons;
    const int count = page.getCount("data['goods_list']");
    for (int i = 0; i < count; ++i) {
        // Path of one entry; for the first lesson the title is read from
        // data['goods_list'][0].title.
        const std::string at = "data['goods_list'][" + std::to_string(i) + "]";
        lessons.push_back({page.getText(at + ".title"), page.getText(at + "['video_m3u8_url']"),
            page.getText(at + "['start_at']"), page.getText(at + "['resource_id']")});
    }
    return lessons;
}

} // namespace

// Gives empty text for complete and stopped, which need no message.
std::string catalogueEndMessage(const CatalogueResult& result)
{
    switch (result.end) {
    case CatalogueEnd::complete:
    case CatalogueEnd::stopped:
        break;
    case CatalogueEnd::transferFailed:
        return "无法连接到平台：" + result.transfer.message;
    case CatalogueEnd::loggedOut:
        return "登录已失效，请重新登录";
    // Only the parts that are known are added: status 500, code 12 and message "x" give "平台返回错误
    // HTTP 500（代码 12）：x". A status of 0 means the HTTP status itself was a success.
    case CatalogueEnd::platformError: {
        std::string text = "平台返回错误";
        if (result.httpStatus != 0)
            text += " HTTP " + std::to_string(result.httpStatus);
        if (!result.platformCode.empty())
            text += "（代码 " + result.platformCode + "）";
        return result.message.empty() ? text : text + "：" + result.message;
    }
    case CatalogueEnd::unreadableAnswer:
        return "平台的回答无法读取";
    case CatalogueEnd::repeatedCursor:
        return "平台重复返回已获取过的页，已停止获取";
    case CatalogueEnd::emptyPageWithCursor:
        return "平台返回了空页却未结束，已停止获取";
    case CatalogueEnd::tooManyPages:
        return "超过 " + std::to_string(maximumCataloguePages) + " 页，已停止获取";
    }
    return {};
}

std::string cataloguePageBody(std::string_view goodsId, std::string_view lastId)
{
    nlohmann::ordered_json body {
        {"page_size", 20},
        {"goods_id", goodsId},
        {"last_id", lastId},
        {"goods_type", 6},
        {"resource_type", {1, 2, 3, 4}},
    };
    // The first page is asked for with an empty last_id and no order_type; later pages carry both.
    if (!lastId.empty())
        body["order_type"] = 0;
    // Invalid UTF-8 from the platform is replaced rather than thrown over.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CatalogueResult fetchGradeCatalogue(const support::ShopProfile& shop, const account::SessionCookie& cookie,
    std::string_view goodsId, CatalogueObserver& observer, std::stop_token stop)
{
    const std::string url
        = std::string(shop.shopBaseUrl) + "/api/xe.goods.relation.get/1.0.0?app_id=" + std::string(shop.shopAppId);
    web::HttpSession session;
    session.setLimits(account::platformLimits(stop));
    CatalogueResult result;
    std::set<std::string> cursorsSeen;
    std::string lastId;
    // Counts the requests already made and is tested before the next one, so no more than
    // maximumCataloguePages are sent.
    for (int pages = 0;; ++pages) {
        if (pages == maximumCataloguePages) {
            result.end = CatalogueEnd::tooManyPages;
            return result;
        }
        session.open("POST", url);
        session.setUserAgent(account::platformUserAgent);
        session.setCookie(cookie.get());
        session.setContentType("application/json;charset=UTF-8");
        session.send(cataloguePageBody(goodsId, lastId));
        support::JsonDocument page;
        const bool loaded = page.load(session.responseText());
        // Tested before the transfer result, so that a stop requested during the request is
        // reported as stopped, even if the transfer failed as well.
        if (stop.stop_requested()) {
            result.end = CatalogueEnd::stopped;
            return result;
        }
        if (!session.lastResult().ok()) {
            result.end = CatalogueEnd::transferFailed;
            result.transfer = session.lastResult();
            return result;
        }
        // An error the platform names, in its status or its answer, comes with its words.
        const std::string code = page.getText("code"); // a number or a text of digits
        const int status = session.statusCode();
        // Comes before the readability check, so a 502 with an HTML body is reported with its
        // status rather than as unreadable. A 200 with code "5" is an error too, with httpStatus
        // left at 0.
        if (status < 200 || status >= 300 || (!code.empty() && code != "0")) {
            result.end = account::meansLoggedOut(status, code) ? CatalogueEnd::loggedOut : CatalogueEnd::platformError;
            result.httpStatus = status < 200 || status >= 300 ? status : 0;
            result.platformCode = code;
            result.message = page.getText("msg");
            return result;
        }
        if (!loaded || page.getType() != support::JsonType::object) {
            result.end = CatalogueEnd::unreadableAnswer;
            return result;
        }
        lastId = page.getText("data['last_id']");
        // Every page is listed: the first and the last carry lessons too.
        const std::vector<CatalogueLesson> lessons = lessonsOf(page);
        result.lessons += static_cast<int>(lessons.size());
        if (!lessons.empty())
            observer.onPage(lessons);
        // An empty cursor marks the last page; result.end keeps its initial value.
        if (lastId.empty())
            return result;
        if (lessons.empty()) {
            result.end = CatalogueEnd::emptyPageWithCursor;
            return result;
        }
        // Remembers all cursors, not just the previous one, so a cycle such as A, B, A ends at the
        // third page. That page's lessons have been counted and passed on by then.
        if (!cursorsSeen.insert(lastId).second) {
            result.end = CatalogueEnd::repeatedCursor;
            return result;
        }
    }
}

} // namespace mirevan::catalogue
