#include "catalogue/GradeCatalogue.h"

#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"
#include "demo/DemoPlatform.h"

#include <gtest/gtest.h>

using namespace mirevan;
using namespace mirevan::catalogue;

namespace {

const std::string goodsId = "p_6193a0c2e1f03_demoGr03";

struct RecordingObserver final : CatalogueObserver
{
    void onPage(const std::vector<CatalogueLesson>& lessons) override
    {
        pageSizes.push_back(lessons.size());
        all.insert(all.end(), lessons.begin(), lessons.end());
    }
    std::vector<size_t> pageSizes;
    std::vector<CatalogueLesson> all;
};

// A demo shop with one package of `count` lessons, and a logged-in session for it.
struct Platform : DemoPlatform
{
    explicit Platform(int count, demo::DemoShopSettings settings = {})
        : DemoPlatform(std::move(settings))
    {
        for (int i = 1; i <= count; ++i)
            lessons.push_back({"第" + std::to_string(i) + "课: 分数/小数", "2021-09-0" + std::to_string(i % 9 + 1),
                url + "/hls/" + std::to_string(i) + ".m3u8"});
        shop.setCatalogue(goodsId, lessons);
        cookie.set("shop_region=cn; pc_user_key=" + shop.signIn());
    }

    std::vector<demo::DemoLesson> lessons;
    account::SessionCookie cookie;
};

} // namespace

TEST(GradeCatalogue, PageBodiesAreTheJsonThePlatformExpects)
{
    for (const auto& [lastId, body] :
        std::vector<std::pair<std::string, std::string>> {
            {"", R"({"page_size":20,"goods_id":"p_1","last_id":"","goods_type":6,"resource_type":[1,2,3,4]})"},
            {"c20",
                R"({"page_size":20,"goods_id":"p_1","last_id":"c20","goods_type":6,"resource_type":[1,2,3,4],"order_type":0})"},
            // An apostrophe stays one; a quote and a backslash are escaped; Chinese goes as UTF-8.
            {R"(it's "x"\y 第二页)",
                R"({"page_size":20,"goods_id":"p_1","last_id":"it's \"x\"\\y 第二页","goods_type":6,"resource_type":[1,2,3,4],"order_type":0})"},
        }) {
        EXPECT_EQ(cataloguePageBody("p_1", lastId), body);
    }
    // Bytes that are not UTF-8 cannot break the body.
    EXPECT_EQ(cataloguePageBody("p_1", "a\xff"),
        R"({"page_size":20,"goods_id":"p_1","last_id":"a)"
        "\xEF\xBF\xBD"
        R"(","goods_type":6,"resource_type":[1,2,3,4],"order_type":0})");
}

TEST(GradeCatalogue, ListsEveryPageInOrder)
{
    Platform platform(47);
    RecordingObserver observer;
    const CatalogueResult result = fetchGradeCatalogue(platform.profile, platform.cookie, goodsId, observer);

    EXPECT_EQ(result.lessons, 47);
    EXPECT_TRUE(result.result.ok());
    EXPECT_EQ(observer.pageSizes, (std::vector<size_t> {20, 20, 7}));
    ASSERT_EQ(observer.all.size(), 47u);
    for (size_t i = 0; i < 47; ++i) {
        // Titles with "/" and ":" as the platform gives them.
        EXPECT_EQ(observer.all[i].title, platform.lessons[i].title);
        EXPECT_EQ(observer.all[i].link, platform.lessons[i].m3u8Url);
        EXPECT_EQ(observer.all[i].startAt, platform.lessons[i].startAt);
    }

    const auto requests = platform.shop.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string cursors[] = {"", "next-20", "next-40"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(
            requests[i].target, "/api/xe.goods.relation.get/1.0.0?app_id=" + std::string(platform.profile.shopAppId));
        EXPECT_EQ(requests[i].header("User-Agent"), account::platformUserAgent);
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json;charset=UTF-8");
        EXPECT_EQ(requests[i].header("Cookie"), platform.cookie.get());
        EXPECT_EQ(requests[i].body, cataloguePageBody(goodsId, cursors[i]));
    }
}

TEST(GradeCatalogue, CursorWithQuotesGoesBackUnchanged)
{
    demo::DemoShopSettings settings;
    settings.cursorPrefix = R"(it's "q"\)";
    Platform platform(25, settings);
    RecordingObserver observer;
    EXPECT_EQ(fetchGradeCatalogue(platform.profile, platform.cookie, goodsId, observer).lessons, 25);
    const auto requests = platform.shop.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find(R"("last_id":"it's \"q\"\\20")"), std::string::npos) << requests[1].body;
}

TEST(GradeCatalogue, NoCursorNoSessionOrNoPlatformEndAfterOneRequest)
{
    {
        Platform platform(0);
        RecordingObserver observer;
        const CatalogueResult result = fetchGradeCatalogue(platform.profile, platform.cookie, goodsId, observer);
        EXPECT_EQ(result.lessons, 0);
        EXPECT_TRUE(observer.pageSizes.empty());
        EXPECT_EQ(platform.shop.requests().size(), 1u);
    }
    {
        Platform platform(47);
        platform.cookie.set("");
        RecordingObserver observer;
        EXPECT_EQ(fetchGradeCatalogue(platform.profile, platform.cookie, goodsId, observer).lessons, 0);
        EXPECT_EQ(platform.shop.requests().size(), 1u);
    }
    {
        Platform platform(47);
        platform.shop.stop();
        RecordingObserver observer;
        const CatalogueResult result = fetchGradeCatalogue(platform.profile, platform.cookie, goodsId, observer);
        EXPECT_EQ(result.lessons, 0);
        EXPECT_FALSE(result.result.ok());
    }
}
