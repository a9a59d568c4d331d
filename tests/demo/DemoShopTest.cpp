/*
 * Runs the demo shop as a real HTTP server on the loopback address and checks it from outside,
 * with an HTTP client. Each test makes its own Shop, which starts the server and binds a client to
 * its port, so the state of one server does not reach the next test. The login test walks the
 * whole path from visitor cookie to code, scan and token; tests that only need a session take
 * their token from signIn(). Refusals are told apart by the code in the JSON body or by the HTTP
 * status.
 */
#include "demo/DemoShop.h"

#include "TemporaryDirectory.h"
#include "support/AtomicFile.h"
#include "support/ShopProfile.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

using namespace mirevan::demo;
using Json = nlohmann::json;

namespace {

struct Shop
{
    explicit Shop(DemoShopSettings settings = {})
        : shop(std::move(settings))
    {
        // Started first, so that the client is made for the port of a running shop.
        shop.start();
        client = std::make_unique<httplib::Client>("127.0.0.1", shop.port());
    }

    // A request without an answer gives a null Json; a body that is not JSON gives a discarded
    // value, since the parser's exceptions are off.
    Json getJson(const std::string& path, const httplib::Headers& headers = {})
    {
        const auto result = client->Get(path, headers);
        return result ? Json::parse(result->body, nullptr, false) : Json();
    }
    std::string appId() const { return "?app_id=" + std::string(mirevan::support::shopProfile.shopAppId); }

    // Declared before the client and so destroyed after it: the client is gone before its server
    // is.
    DemoShop shop;
    std::unique_ptr<httplib::Client> client;
};

const std::string grade3 = "p_6193a0c2e1f03_demoGr03";

} // namespace

// A code answers 9000 until it is scanned, then 0 with a token; an unknown or expired one answers
// 9004.
TEST(DemoShop, LoginStateMachine)
{
    Shop shop;
    // The QR code is bound to a visitor of the shop page.
    EXPECT_FALSE(shop.getJson("/auth/authorize_qr_code" + shop.appId())["data"].contains("qr_code_url"));
    const auto page = shop.client->Get("/page/624040");
    ASSERT_TRUE(page);
    // Asserted, as the next lines take the first of the two cookies.
    ASSERT_EQ(page->get_header_value_count("Set-Cookie"), 2u);
    const std::string visitor = page->get_header_value("Set-Cookie", 0);
    // Only the name=value pair before the first ';' goes back to the shop; what follows it are the
    // cookie's attributes.
    const httplib::Headers cookie {{"Cookie", visitor.substr(0, visitor.find(';')) + "; shop_region=cn"}};
    // The visitor's cookie is good here, so the refusal is for the foreign app id alone.
    EXPECT_EQ(shop.getJson("/auth/authorize_qr_code?app_id=appOtherShop0001", cookie)["code"], 1001);

    const Json qr = shop.getJson("/auth/authorize_qr_code" + shop.appId(), cookie);
    const std::string code = qr["data"]["code"];
    EXPECT_EQ(qr["data"]["qr_code_url"], shop.shop.baseUrl() + "/qr/scan?code=" + code);
    const std::string status = "/auth/authorize_status" + shop.appId() + "&code=";
    EXPECT_EQ(shop.getJson(status + code)["code"], 9000);
    EXPECT_EQ(shop.getJson(status + "unknown")["code"], 9004);

    // Opening the address in the QR code is the scan: between the two status requests nothing else
    // happens to the code.
    const auto scanned = shop.client->Get("/qr/scan?code=" + code);
    ASSERT_TRUE(scanned);
    EXPECT_NE(scanned->body.find("登录已确认"), std::string::npos);
    EXPECT_NE(scanned->body.find("Login confirmed"), std::string::npos);
    const Json confirmed = shop.getJson(status + code);
    EXPECT_EQ(confirmed["code"], 0);
    const std::string token = confirmed["data"]["token"];
    EXPECT_EQ(token.size(), 32u);

    // The user information only for the cookie that holds the issued token.
    const std::string userInfo = "/auth/get_user_info" + shop.appId();
    EXPECT_FALSE(shop.getJson(userInfo)["data"].contains("user_info"));
    EXPECT_FALSE(
        shop.getJson(userInfo, {{"Cookie", "pc_user_key=" + std::string(32, '0')}})["data"].contains("user_info"));
    // The name ends in the right one and the token is real, so a plain text search for
    // "pc_user_key=" would wrongly find it.
    EXPECT_FALSE(shop.getJson(userInfo, {{"Cookie", "xpc_user_key=" + token}})["data"].contains("user_info"));
    const Json user = shop.getJson(userInfo, {{"Cookie", "a=1; pc_user_key=" + token + "; b=2"}});
    EXPECT_EQ(user["data"]["user_info"]["user_id"], DemoUser().userId);
    EXPECT_EQ(user["data"]["user_info"]["app_id"], mirevan::support::shopProfile.shopAppId);

    // A code past its lifetime is gone, scanned or not.
    DemoShopSettings expiring;
    // With no lifetime at all the code has expired by the time it is first used, so the test need
    // not sleep.
    expiring.codeLifetime = std::chrono::seconds(0);
    Shop old(expiring);
    const auto oldPage = old.client->Get("/page/624040");
    const std::string oldVisitor = oldPage->get_header_value("Set-Cookie", 0);
    const std::string oldCode = old.getJson("/auth/authorize_qr_code" + old.appId(),
        {{"Cookie", oldVisitor.substr(0, oldVisitor.find(';'))}})["data"]["code"];
    EXPECT_EQ(old.client->Get("/qr/scan?code=" + oldCode)->status, 410);
    // The status path was built for the first shop but fits this one: the app id comes from the
    // shared profile.
    EXPECT_EQ(old.getJson(status + oldCode)["code"], 9004);
}

TEST(DemoShop, GoodsApiChecksItsRequests)
{
    Shop shop;
    const std::string path = "/api/xe.goods.relation.get/1.0.0" + shop.appId();
    const httplib::Headers session {{"Cookie", "pc_user_key=" + shop.shop.signIn()}};
    const auto post = [&](const std::string& body, const httplib::Headers& headers) {
        const auto result = shop.client->Post(path, headers, body, "application/json;charset=UTF-8");
        return result ? Json::parse(result->body, nullptr, false) : Json();
    };
    const std::string first
        = R"({"page_size":5,"goods_id":")" + grade3 + R"(","last_id":"","goods_type":6,"resource_type":[1,2,3,4]})";

    // The same body succeeds below with a session, so only the missing cookie can be the reason.
    EXPECT_EQ(post(first, {})["code"], 2001); // no session
    // In turn: not JSON, fields missing, a cursor without the order_type that later pages send,
    // and a wrong goods_type.
    for (const std::string& bad : {std::string("{'page_size':5}"), std::string(R"({"page_size":5})"),
             R"({"page_size":5,"goods_id":")" + grade3
                 + R"(","last_id":"next-5","goods_type":6,"resource_type":[1,2,3,4]})",
             R"({"page_size":5,"goods_id":")" + grade3
                 + R"(","last_id":"","goods_type":7,"resource_type":[1,2,3,4]})"}) {
        EXPECT_EQ(post(bad, session)["code"], 4001) << bad;
    }
    // Complete in form, with order_type beside the cursor, so what is refused is the cursor
    // itself, under a code of its own.
    EXPECT_EQ(post(R"({"page_size":5,"goods_id":")" + grade3
                      + R"(","last_id":"next-x","goods_type":6,"resource_type":[1,2,3,4],"order_type":0})",
                  session)["code"],
        4002);

    // The page size the client asks for; the cursor leads on until the package ends.
    std::vector<std::string> titles;
    Json page = post(first, session);
    // Twelve lessons at five a page come as 5, 5 and 2; the third page's empty cursor ends the
    // loop. The assertion on the code leaves the test at an error answer, which has no list to
    // read.
    for (int pages = 1;; ++pages) {
        ASSERT_EQ(page["code"], 0);
        for (const Json& lesson : page["data"]["goods_list"])
            titles.push_back(lesson["title"]);
        const std::string cursor = page["data"]["last_id"];
        if (cursor.empty()) {
            EXPECT_EQ(pages, 3);
            break;
        }
        page = post(R"({"page_size":5,"goods_id":")" + grade3 + R"(","last_id":")" + cursor
                + R"(","goods_type":6,"resource_type":[1,2,3,4],"order_type":0})",
            session);
    }
    ASSERT_EQ(titles.size(), 12u);
    EXPECT_EQ(titles[1], "第2课 拼音复习/声母与韵母");
    EXPECT_EQ(titles[2], "第3课 古诗两首: 春晓 静夜思");
}

TEST(DemoShop, ServesStreamsBrokenLessonsAndTheTranscoder)
{
    Shop shop;
    const std::string lesson = "/hls/" + grade3 + "/";
    const auto playlist = shop.client->Get(lesson + "1/index.m3u8");
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->status, 200);
    EXPECT_EQ(playlist->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_NE(playlist->body.find("#EXT-X-ENDLIST"), std::string::npos);
    const auto segment = shop.client->Get(lesson + "1/seg000.ts");
    EXPECT_EQ(segment->get_header_value("Content-Type"), "video/mp2t");
    EXPECT_EQ(segment->body.at(0), 0x47); // an MPEG-TS sync byte

    // In turn: lesson 5, whose playlist is not served, a lesson past the twelve, a segment past
    // the end, an unknown package and a path with ".." steps.
    for (const std::string& missing : std::vector<std::string> {lesson + "5/index.m3u8", lesson + "13/index.m3u8",
             lesson + "1/seg099.ts", "/hls/p_unknown/1/index.m3u8", lesson + "1/../../tools/M3U8"}) {
        EXPECT_EQ(shop.client->Get(missing)->status, 404) << missing;
    }
    // Lesson 9 answers 200 with an HTML page where a segment belongs, so the status alone does not
    // show that it is broken.
    const auto notMedia = shop.client->Get(lesson + "9/seg000.ts");
    EXPECT_EQ(notMedia->status, 200);
    EXPECT_EQ(notMedia->get_header_value("Content-Type"), "text/html; charset=utf-8");

    if (std::string(MIREVAN_TRANSCODER_SOURCE).empty())
        GTEST_SKIP() << "the profile names no transcoder file";
    const auto transcoder = shop.client->Get("/tools/M3U8");
    // An unreadable source file becomes "?", so that it does not match an empty body.
    EXPECT_EQ(transcoder->body, mirevan::support::readWholeFile(MIREVAN_TRANSCODER_SOURCE).value_or("?"));
}

TEST(DemoShop, RateCapKeepsBodiesWhole)
{
    if (std::string(MIREVAN_TRANSCODER_SOURCE).empty())
        GTEST_SKIP() << "the profile names no transcoder file";
    DemoShopSettings slow;
    slow.rateBytesPerSecond = 4 * 1024 * 1024;
    slow.latency = std::chrono::milliseconds(20);
    Shop shop(slow);
    const auto transcoder = shop.client->Get("/tools/M3U8");
    ASSERT_TRUE(transcoder);
    EXPECT_EQ(transcoder->body, mirevan::support::readWholeFile(MIREVAN_TRANSCODER_SOURCE).value_or("?"));
    EXPECT_EQ(transcoder->get_header_value("Content-Type"), "application/octet-stream");
    // Counted as well, because reading the value alone would not show a header sent twice.
    EXPECT_EQ(transcoder->get_header_value_count("Content-Type"), 1u);
}

TEST(DemoShop, KeptSessionsOutliveTheShop)
{
    TemporaryDirectory directory;
    DemoShopSettings settings;
    settings.sessionFile = directory.file("sessions");
    std::string token;
    {
        // The first shop is destroyed at the end of this block, so the second can know the token
        // only from the file.
        Shop first(settings);
        token = first.shop.signIn();
    }
    Shop second(settings);
    const Json user = second.getJson("/auth/get_user_info" + second.appId(), {{"Cookie", "pc_user_key=" + token}});
    EXPECT_EQ(user["data"]["user_info"]["user_id"], DemoUser().userId);
    // Without the file a new shop knows no session.
    Shop forgetful;
    EXPECT_FALSE(
        forgetful.getJson("/auth/get_user_info" + forgetful.appId(), {{"Cookie", "pc_user_key=" + token}})["data"]
            .contains("user_info"));
}

TEST(DemoShop, LargeBodiesAreRefusedAndTheLogStaysBounded)
{
    Shop shop;
    const std::string path = "/api/xe.goods.relation.get/1.0.0" + shop.appId();
    // 1 MiB is refused with 413, and the single entry found below shows that the refused request
    // is not logged.
    const auto large = shop.client->Post(path, std::string(1 << 20, '{'), "application/json");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 413);
    const auto fair = shop.client->Post(path, std::string(10000, ' '), "application/json");
    ASSERT_TRUE(fair);
    const auto logged = shop.shop.requests(path.substr(0, path.find('?')));
    ASSERT_EQ(logged.size(), 1u);
    // Of the 10000 bytes sent, the log keeps the first 4096.
    EXPECT_EQ(logged[0].body, std::string(4096, ' '));

    // One request is logged already, so these make 10011, eleven more than the log holds.
    for (int i = 0; i < 10010; ++i)
        shop.client->Get("/index");
    const auto requests = shop.shop.requests();
    EXPECT_EQ(requests.size(), 10000u);
    EXPECT_EQ(requests.back().target, "/index");
}
