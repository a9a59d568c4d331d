#pragma once

#include "demo/DemoStreams.h"
#include "demo/SendRate.h"

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
} // namespace httplib

namespace mirevan::demo {

// A lesson of a course package as the shop lists it.
struct DemoLesson
{
    std::string title;
    std::string startAt;
    std::string m3u8Url;
};

// The one customer of the demo shop.
struct DemoUser
{
    std::string userId = "u_61a4c8e2d3f0b_demo";
    std::string wxName = "演示家长";
    std::string wxNickname = "小明妈妈";
    std::string wxAvatar = "https://wx.example.invalid/avatar/demo.png";
    std::string phone = "13800000000";
};

struct DemoShopSettings
{
    // The shop's app id and the goods ids of the six grade packages; the compiled-in profile's
    // unless set.
    std::string appId;
    std::array<std::string, 6> goodsIds;
    DemoUser user;
    // How long a login code waits for its scan.
    std::chrono::seconds codeLifetime {180};
    // Paging cursors are this text and the index of the next lesson.
    std::string cursorPrefix = "next-";
    // Some platform versions send the login status as a JSON string ("9000").
    bool statusAsText = false;

    // A network played on loopback: a wait before each response, and a cap on the bytes per
    // second that all responses together send (0: none).
    std::chrono::milliseconds latency {0};
    std::uint64_t rateBytesPerSecond = 0;
    // One line per request on standard error.
    bool logRequests = false;
    // Told the address of each QR code issued: whoever opens it confirms that login.
    std::function<void(const std::string& address)> qrCodeIssued;
    // Where the lessons' streams are kept; the user's cache directory when empty.
    std::string streamCache;
    // Where the sessions it issued are kept, so that a restarted shop still knows them; empty:
    // they live as long as the shop.
    std::string sessionFile;
    // The file served as the transcoder download; the one the build's profile was made from
    // when empty.
    std::string transcoderFile;
};

// A request as the shop received it.
struct DemoRequest
{
    std::string method;
    std::string target; // path and query
    std::vector<std::pair<std::string, std::string>> headers; // in the order received
    std::string body;

    // The first header of that name (any case); empty when absent.
    std::string header(std::string_view name) const;
};

// The course platform for one shop, on 127.0.0.1: the shop page, the WeChat QR-code login (the
// scan is played by opening the code's address), the user information, each grade's course
// package paged by cursor, the lessons' HLS streams (the fifth lesson of a package has none, the
// ninth has segments that are not media) and the transcoder download. Its answers carry what
// the program reads and a little more, as the real platform's do.
class DemoShop
{
public:
    explicit DemoShop(DemoShopSettings settings = {});
    DemoShop(const DemoShop&) = delete;
    DemoShop& operator=(const DemoShop&) = delete;
    ~DemoShop();

    // Serves on 127.0.0.1:`port` (0: a port of the system's choice) on a thread of its own;
    // false when the port cannot be had.
    bool start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string baseUrl() const; // "http://127.0.0.1:<port>"

    // Replaces the lessons of a package; packages not set hold generated lessons.
    void setCatalogue(const std::string& goodsId, std::vector<DemoLesson> lessons);
    // A session as a confirmed login gives it: the token of the cookie "pc_user_key".
    std::string signIn();
    // Every session issued so far expires, as sessions of the real platform do after a while:
    // their requests are answered "未登录".
    void expireSessions();
    // The latest 10,000 requests, oldest first, each with the first 4 KiB of its body; bodies
    // beyond 64 KiB are refused.
    std::vector<DemoRequest> requests() const;
    // Those whose path (without the query) is `path`.
    std::vector<DemoRequest> requests(std::string_view path) const;

private:
    struct Login
    {
        std::chrono::steady_clock::time_point issued {};
        enum class State
        {
            waiting,
            confirmed,
            unregistered,
        } state
            = State::waiting;
        std::string token {};
    };

    void addRoutes();
    void addDefaultCatalogues();
    // A new session token, kept; under the lock.
    std::string issueToken();
    // Lets the response's body go out in pieces at the shop's rate.
    void throttle(httplib::Response& response);

    DemoShopSettings settings_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    DemoStreams streams_;
    SendRate rate_;

    mutable std::mutex mutex_; // guards everything below
    std::map<std::string, std::vector<DemoLesson>> catalogues_;
    std::set<std::string> shopSessions_;
    std::map<std::string, Login> logins_; // by login code
    std::set<std::string> tokens_;
    std::deque<DemoRequest> requests_;
};

} // namespace mirevan::demo
