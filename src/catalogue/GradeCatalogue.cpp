#include "catalogue/GradeCatalogue.h"

#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"
#include "support/JsonDocument.h"
#include "web/HttpSession.h"

#include <nlohmann/json.hpp>

namespace mirevan::catalogue {

namespace {

std::vector<CatalogueLesson> lessonsOf(const support::JsonDocument& page)
{
    std::vector<CatalogueLesson> lessons;
    const int count = page.getCount("data['goods_list']");
    for (int i = 0; i < count; ++i) {
        const std::string at = "data['goods_list'][" + std::to_string(i) + "]";
        lessons.push_back(
            {page.getText(at + ".title"), page.getText(at + "['video_m3u8_url']"), page.getText(at + "['start_at']")});
    }
    return lessons;
}

} // namespace

std::string cataloguePageBody(std::string_view goodsId, std::string_view lastId)
{
    nlohmann::ordered_json body {
        {"page_size", 20},
        {"goods_id", goodsId},
        {"last_id", lastId},
        {"goods_type", 6},
        {"resource_type", {1, 2, 3, 4}},
    };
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
    support::JsonDocument page;
    CatalogueResult result;
    std::string lastId;
    do {
        session.open("POST", url);
        session.setUserAgent(account::platformUserAgent);
        session.setCookie(cookie.get());
        session.setContentType("application/json;charset=UTF-8");
        session.send(cataloguePageBody(goodsId, lastId));
        page.load(session.responseText());
        result.result = session.lastResult();
        lastId = page.getText("data['last_id']");
        // Every page is listed: the first and the last carry lessons too.
        const std::vector<CatalogueLesson> lessons = lessonsOf(page);
        result.lessons += static_cast<int>(lessons.size());
        if (!lessons.empty())
            observer.onPage(lessons);
    } while (!lastId.empty() && !stop.stop_requested());
    return result;
}

} // namespace mirevan::catalogue
