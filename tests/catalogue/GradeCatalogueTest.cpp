/*
 * Drives fetchGradeCatalogue over HTTP against local servers and checks what it returns, what it
 * reports page by page and what it sent. Platform is a demo shop filled with numbered lessons and
 * already signed in, for listings that should succeed. HostilePlatform answers the goods path from
 * a lambda, for listings that should break off or be stopped. A RecordingObserver collects the
 * pages as they arrive, so its lessons can be held against the count in the CatalogueResult, and
 * the shop's own record of requests shows which cursors went out.
 */
#include "catalogue/GradeCatalogue.h"

#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"
#include "demo/DemoPlatform.h"
#include "web/HostilePlatform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace mirevan;
using namespace mirevan::catalogue;

namespace {

// Both fills the demo shop and asks for its lessons, so the two sides name one package. The
// hostile servers are sent it too, but their lambdas match on the path alone.
const std::string goodsId = "p_6193a0c2e1f03_demoGr03";

// Keeps the page boundaries apart from the lessons: pageSizes gets one entry for each onPage call,
// `all` the lessons joined in the order they came.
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
    // The base is built first, so `url` and `shop` are ready for the body. The day stays one digit
    // behind the fixed 0: lesson 8 gets 2021-09-09, lesson 9 starts again at 2021-09-01.
    explicit Platform(int count, demo::DemoShopSettings settings = {})
        : DemoPlatform(std::move(settings))
    {
        for (int i = 1; i <= count; ++i)
            lessons.push_back({"第" + std::to_string(i) + "课: 分数/小数", "2021-09-0" + std::to_string(i % 9 + 1),
                url + "/hls/" + std::to_string(i) + ".m3u8"});
        shop.setCatalogue(goodsId, lessons);
        // The session key stands behind another pair, and the Cookie header of each request must
        // equal what this object gives back.
        cookie.set("shop_region=cn; pc_user_key=" + shop.signIn());
    }

    // Kept after the shop has its copy, as the expected titles, links and dates.
    std::vector<demo::DemoLesson> lessons;
    account::SessionCookie cookie;
};

} // namespace

// The whole text is compared, so the order of the keys counts. A body with an empty last_id has no
// order_type; the bodies with a cursor end in order_type 0. The lone byte FF comes out as EF BF
// BD, the UTF-8 form of the replacement character U+FFFD.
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
    EXPECT_TRUE(result.complete());
    // 20 + 20 + 7 = 47: the short last page reaches the observer like the full ones.
    EXPECT_EQ(observer.pageSizes, (std::vector<size_t> {20, 20, 7}));
    // Ends the test here on a wrong count, since the loop below indexes up to 46.
    ASSERT_EQ(observer.all.size(), 47u);
    for (size_t i = 0; i < 47; ++i) {
        // Titles with "/" and ":" as the platform gives them.
        EXPECT_EQ(observer.all[i].title, platform.lessons[i].title);
        EXPECT_EQ(observer.all[i].link, platform.lessons[i].m3u8Url);
        EXPECT_EQ(observer.all[i].startAt, platform.lessons[i].startAt);
    }

    const auto requests = platform.shop.requests();
    // Three requests for three pages: the last page itself ends the listing, with no further
    // request to find an empty one.
    ASSERT_EQ(requests.size(), 3u);
    // The first request has an empty cursor, each later one the last_id of the page before. The
    // demo shop builds it from a prefix and the number of lessons listed so far.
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

// 25 lessons make two pages, so one cursor goes back: the prefix with 20 behind it. In the JSON
// body both quotes and the backslash gain a backslash, and the apostrophe stays as it is.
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

// An empty page without a cursor is a regular end: the result is complete and onPage is not called
// at all. The same page with a cursor is a failure, as a case further down shows.
TEST(GradeCatalogue, AnEmptyPackageIsCompleteAfterOneRequest)
{
    Platform platform(0);
    RecordingObserver observer;
    const CatalogueResult result = fetchGradeCatalogue(platform.profile, platform.cookie, goodsId, observer);
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(result.lessons, 0);
    EXPECT_TRUE(observer.pageSizes.empty());
    EXPECT_EQ(platform.shop.requests().size(), 1u);
}

TEST(GradeCatalogue, AFailedFetchIsAFailureNotAnEmptyPackage)
{
    {
        // An expired session: the platform names its error, and the user is told to log in.
        Platform platform(47);
        // Comes after the sign-in of the constructor, so the cookie is well formed and only the
        // shop's answer can tell that it no longer counts.
        platform.shop.expireSessions();
        RecordingObserver observer;
        const CatalogueResult result = fetchGradeCatalogue(platform.profile, platform.cookie, goodsId, observer);
        EXPECT_EQ(result.end, CatalogueEnd::loggedOut);
        EXPECT_EQ(result.platformCode, "2001");
        EXPECT_EQ(catalogueEndMessage(result), "登录已失效，请重新登录");
        // A refused session is final: the request is not tried again.
        EXPECT_EQ(platform.shop.requests().size(), 1u);
    }
    {
        Platform platform(47);
        // With the server gone the transfer itself fails, so the error is in result.transfer and
        // not in a platform code.
        platform.shop.stop();
        RecordingObserver observer;
        const CatalogueResult result = fetchGradeCatalogue(platform.profile, platform.cookie, goodsId, observer);
        EXPECT_EQ(result.end, CatalogueEnd::transferFailed);
        EXPECT_FALSE(result.transfer.ok());
        EXPECT_TRUE(catalogueEndMessage(result).starts_with("无法连接到平台：")) << catalogueEndMessage(result);
    }
}

// A page of the goods API: `count` lessons from number `first` on, and the cursor.
std::string goodsPage(int first, int count, const std::string& cursor)
{
    std::string list;
    // A count of 0 skips the loop and leaves goods_list empty while the cursor is still sent; the
    // case of the empty page relies on this.
    for (int i = first; i < first + count; ++i) {
        list += std::string(list.empty() ? "" : ",") + R"({"title":"第)" + std::to_string(i)
            + R"(课","video_m3u8_url":"http://v.test/)" + std::to_string(i) + R"(.m3u8","start_at":""})";
    }
    return R"({"code":0,"msg":"success","data":{"goods_list":[)" + list + R"(],"last_id":")" + cursor + R"("}})";
}

TEST(GradeCatalogue, PlatformsThatFailOrNeverEndAreFailuresThatSayWhy)
{
    using Connection = HostileServer::Connection;
    // `answer` gets the number of the page asked for, from 1. `lessons` is what was listed before
    // the failure. The gibibyte case sends a head and no body: the announced length, above the
    // limit of 8388608 bytes, is enough to refuse it.
    const struct
    {
        const char* what;
        std::function<void(Connection&, int page)> answer;
        CatalogueEnd end;
        std::string message;
        int lessons;
    } cases[] = {
        {"502 without a body", [](Connection& c, int) { c.send(HostileServer::head(502, "text/html", 0)); },
            CatalogueEnd::platformError, "平台返回错误 HTTP 502", 0},
        {"500 with a JSON error",
            [](Connection& c, int) {
                const std::string body = R"({"code":500,"msg":"服务器内部错误"})";
                c.send(HostileServer::head(500, "application/json", body.size()) + body);
            },
            CatalogueEnd::platformError, "平台返回错误 HTTP 500（代码 500）：服务器内部错误", 0},
        {"an error code on the second page",
            [](Connection& c, int page) {
                HostilePlatform::sendJson(
                    c, page == 1 ? goodsPage(1, 20, "c20") : R"({"code":4004,"msg":"no such goods","data":{}})");
            },
            CatalogueEnd::platformError, "平台返回错误（代码 4004）：no such goods", 20},
        {"a text error code",
            [](Connection& c, int) { HostilePlatform::sendJson(c, R"({"code":"2001","msg":"未登录"})"); },
            CatalogueEnd::loggedOut, "登录已失效，请重新登录", 0},
        {"an answer that is not JSON",
            [](Connection& c, int) { c.send(HostileServer::head(200, "text/html", 6) + "<html>"); },
            CatalogueEnd::unreadableAnswer, "平台的回答无法读取", 0},
        {"a new cursor for ever",
            [](Connection& c, int page) {
                // A cursor that is new each time and a page that is never empty pass both of those
                // checks, so only the page limit can end the listing. One lesson a page makes the
                // lesson count equal the page limit.
                HostilePlatform::sendJson(c, goodsPage(page, 1, "c" + std::to_string(page)));
            },
            CatalogueEnd::tooManyPages, "超过 1000 页，已停止获取", maximumCataloguePages},
        {"the same cursor again",
            [](Connection& c, int page) { HostilePlatform::sendJson(c, goodsPage(page * 20 - 19, 20, "same")); },
            CatalogueEnd::repeatedCursor, "平台重复返回已获取过的页，已停止获取", 40},
        {"an empty page with a cursor",
            [](Connection& c, int page) { HostilePlatform::sendJson(c, goodsPage(1, page == 1 ? 20 : 0, "more")); },
            CatalogueEnd::emptyPageWithCursor, "平台返回了空页却未结束，已停止获取", 20},
        {"a gibibyte announced",
            [](Connection& c, int) { c.send(HostileServer::head(200, "application/json", 1 << 30)); },
            CatalogueEnd::transferFailed, "无法连接到平台：the answer is larger than 8388608 bytes", 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Counted on the server's side, outside the test's thread, hence atomic. It starts anew
        // for each case, and ++pages makes the first page 1.
        std::atomic<int> pages = 0;
        HostilePlatform platform([&](const HostileServer::Request& request, Connection& connection) {
            if (request.path() != "/api/xe.goods.relation.get/1.0.0")
                return false;
            test.answer(connection, ++pages);
            return true;
        });
        RecordingObserver observer;
        account::SessionCookie cookie;
        const CatalogueResult result = fetchGradeCatalogue(platform.profile, cookie, goodsId, observer);
        EXPECT_EQ(result.end, test.end);
        EXPECT_EQ(catalogueEndMessage(result), test.message);
        // Pages passed on before the failure still count. A repeated cursor shows only once the
        // second page is in, so 2 x 20 = 40; an empty second page leaves 20.
        EXPECT_EQ(result.lessons, test.lessons);
        EXPECT_EQ(static_cast<int>(observer.all.size()), test.lessons);
    }
}

// The answer keeps dripping and never ends, so the fetch can return only because of the stop.
TEST(GradeCatalogue, AStopEndsAPageThatDripsIn)
{
    HostilePlatform platform([](const HostileServer::Request& request, HostileServer::Connection& connection) {
        if (request.path() != "/api/xe.goods.relation.get/1.0.0")
            return false;
        dripForever(connection);
        return true;
    });
    std::stop_source stop;
    std::thread stopper([&] {
        // Waits until the request has reached the server, so the stop meets a transfer under way
        // and not a fetch that has yet to begin.
        platform.server.waitForRequests("/api/xe.goods.relation.get/1.0.0");
        stop.request_stop();
    });
    RecordingObserver observer;
    account::SessionCookie cookie;
    const CatalogueResult result = fetchGradeCatalogue(platform.profile, cookie, goodsId, observer, stop.get_token());
    // The thread uses `platform` and `stop` by reference, and destroying a std::thread that was
    // not joined would terminate the program.
    stopper.join();
    EXPECT_EQ(result.end, CatalogueEnd::stopped);
    // A stop was asked for, so there is no message to show as an error.
    EXPECT_EQ(catalogueEndMessage(result), "");
}
