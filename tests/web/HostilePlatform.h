#pragma once

#include "support/ShopProfile.h"
#include "web/HostileServer.h"

#include <functional>
#include <string>

// The course platform played by a HostileServer: a proper answer to every request but those the
// test's `misbehave` takes on itself (it returns true for them), and a shop profile that points
// at it, its transcoder download (/tools/M3U8) too. The user information names user "u_hostile"; the goods API lists
// one page of two lessons.
struct HostilePlatform
{
    using Misbehaviour = std::function<bool(const HostileServer::Request&, HostileServer::Connection&)>;

    explicit HostilePlatform(Misbehaviour misbehave)
        : server([this, misbehave = std::move(misbehave)](
                     const HostileServer::Request& request, HostileServer::Connection& connection) {
            if (!misbehave(request, connection))
                answer(request, connection);
        })
    {
        url = server.url("");
        transcoderUrl = url + "/tools/M3U8";
        profile.shopBaseUrl = url;
        profile.transcoderUrl = transcoderUrl;
    }

    static void sendJson(HostileServer::Connection& connection, const std::string& json)
    {
        connection.send(HostileServer::head(200, "application/json", json.size()) + json);
    }

    void answer(const HostileServer::Request& request, HostileServer::Connection& connection) const
    {
        const std::string path = request.path();
        if (path == "/page/624040")
            connection.send(HostileServer::head(200, "text/html", 2, "Set-Cookie: shop_session=s1; Path=/\r\n") + "ok");
        else if (path == "/auth/authorize_qr_code")
            sendJson(connection, R"({"code":0,"data":{"code":"c1","qr_code_url":")" + url + R"(/qr/scan?code=c1"}})");
        else if (path == "/auth/authorize_status")
            sendJson(connection, R"({"code":9000,"msg":"等待扫码","data":{}})");
        else if (path == "/auth/get_user_info")
            sendJson(connection, R"({"code":0,"data":{"user_info":{"user_id":"u_hostile"}}})");
        else if (path == "/api/xe.goods.relation.get/1.0.0")
            sendJson(connection,
                R"({"code":0,"data":{"last_id":"","goods_list":[)"
                R"({"title":"第1课","video_m3u8_url":"http://127.0.0.1:1/1.m3u8","start_at":"2021-09-01"},)"
                R"({"title":"第2课","video_m3u8_url":"http://127.0.0.1:1/2.m3u8","start_at":"2021-09-08"}]}})");
        else
            connection.send(HostileServer::head(404, "text/plain", 9) + "not found");
    }

    std::string url;
    std::string transcoderUrl;
    mirevan::support::ShopProfile profile = mirevan::support::shopProfile;
    // Last: it stops, and its handlers end, before what they use goes.
    HostileServer server;
};
