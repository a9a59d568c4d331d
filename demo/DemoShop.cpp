#include "demo/DemoShop.h"

#include "support/AtomicFile.h"
#include "support/FileDescriptor.h"
#include "support/RandomToken.h"
#include "support/ShopProfile.h"
#include "support/TextRules.h"

#include <fcntl.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace mirevan::demo {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* htmlType = "text/html; charset=utf-8";
constexpr const char* jsonType = "application/json; charset=utf-8";
constexpr const char* playlistType = "application/vnd.apple.mpegurl";
constexpr const char* segmentType = "video/mp2t";

// What a request may carry, and what the log keeps: the latest requests, the start of each body.
constexpr size_t largestBody = 64 * 1024;
constexpr size_t keptBody = 4096;
// With keptBody this bounds the bodies in the log to 10,000 x 4,096 bytes, about 41 MB.
constexpr size_t keptRequests = 10000;

// The default packages: how many lessons each grade has, and which lessons are broken.
constexpr int lessonCounts[] = {47, 23, 12, 20, 8, 5};
// Answered with 404. The smallest grade has 5 lessons, so each grade has this broken one.
constexpr int lessonWithoutPlaylist = 5;
// Has a playlist, but its segments are web pages. Only the four grades with 12 lessons or more
// reach it.
constexpr int lessonWithoutMedia = 9;

// Titles as teachers write them, "/" and ":" included.
std::string lessonTitle(int lesson)
{
    static constexpr const char* topics[] = {"开学第一课：学习习惯", "拼音复习/声母与韵母", "古诗两首: 春晓 静夜思",
        "认识时钟: 整时与半时", "100以内的加法/进位", "看图写话", "英语字母 A/B/C", "口算练习：两位数减法",
        "阅读理解: 小蝌蚪找妈妈", "单元复习"};
    // Numbers start at 1 and the ten topics repeat: lesson 12 takes index 11 % 10 = 1, the second
    // topic.
    return "第" + std::to_string(lesson) + "课 " + topics[(lesson - 1) % std::size(topics)];
}

// The value of one cookie of the request's Cookie headers; empty when absent.
std::string requestCookie(const httplib::Request& request, std::string_view name)
{
    // A request may carry several Cookie headers, each with several "name=value" items parted by
    // ";".
    const size_t count = request.get_header_value_count("Cookie");
    for (size_t i = 0; i < count; ++i) {
        const std::string header = request.get_header_value("Cookie", i);
        size_t at = 0;
        while (at <= header.size()) {
            size_t end = header.find(';', at);
            if (end == std::string::npos)
                end = header.size();
            std::string_view item(header.data() + at, end - at);
            while (!item.empty() && item.front() == ' ')
                item.remove_prefix(1);
            // The "=" must follow the name directly, or "shop_session" would also match an item
            // "shop_session2=x".
            if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=')
                return std::string(item.substr(name.size() + 1));
            // After the last item this is header.size() + 1, which ends the loop.
            at = end + 1;
        }
    }
    return {};
}

// The envelope of the API's answers: code 0 is success, any other a refusal. The HTTP status is
// not touched, so a client has to read the code to see a refusal.
void answerJson(httplib::Response& response, int code, std::string_view message, Json data = Json::object())
{
    const Json body {{"code", code}, {"msg", message}, {"data", std::move(data)}};
    response.set_content(body.dump(), jsonType);
}

// Title and body go in as they stand, markup included. The callers here pass fixed texts; a text
// from a request would have to be escaped first.
std::string page(std::string_view title, std::string_view body)
{
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + std::string(title)
        + "</title></head>\n<body style=\"font-family: sans-serif; max-width: 40em; margin: 3em auto\">\n"
        + std::string(body) + "\n</body></html>\n";
}

// What a request's body asks of the goods API, or why it cannot be answered.
struct PageRequest
{
    std::string goodsId;
    std::string lastId;
    size_t pageSize = 0;
    // Empty when the request can be answered. The other fields count only then, as reading stops
    // at the first failed check.
    std::string fault;
};

PageRequest readPageRequest(const std::string& text)
{
    PageRequest request;
    // With exceptions off, broken JSON gives a discarded value, which is no object and so ends in
    // the fault below.
    const Json body = Json::parse(text, nullptr, false);
    if (!body.is_object()) {
        request.fault = "the body is not a JSON object";
        return request;
    }
    // contains() has to come first: reading an absent key of a const object is undefined in this
    // library. The checks below form one chain, so the first failure names the fault.
    const auto has = [&](const char* name, auto test) { return body.contains(name) && test(body[name]); };
    if (!has("page_size", [](const Json& v) { return v.is_number_unsigned() && v.get<size_t>() > 0; }))
        request.fault = "page_size must be a positive number";
    else if (!has("goods_id", [](const Json& v) { return v.is_string(); }))
        request.fault = "goods_id must be a text";
    else if (!has("last_id", [](const Json& v) { return v.is_string(); }))
        request.fault = "last_id must be a text";
    else if (!has("goods_type", [](const Json& v) { return v == 6; }))
        request.fault = "goods_type must be 6";
    else if (!has("resource_type", [](const Json& v) { return v == Json {1, 2, 3, 4}; }))
        request.fault = "resource_type must be [1,2,3,4]";
    if (!request.fault.empty())
        return request;
    request.goodsId = body["goods_id"].get<std::string>();
    request.lastId = body["last_id"].get<std::string>();
    // Larger pages are cut, not refused: a page_size of 200 gives 50 lessons, and the client goes
    // on from last_id.
    request.pageSize = std::min<size_t>(body["page_size"].get<size_t>(), 50);
    // Only the presence of order_type is checked, and only when last_id is not empty; the first
    // page may leave it out.
    if (!request.lastId.empty() && !body.contains("order_type"))
        request.fault = "a later page needs order_type";
    return request;
}

// Lecture evenings, one a week from the first of September 2021.
std::string lectureTime(int lesson)
{
    using namespace std::chrono;
    // Counting in sys_days carries over the ends of months: lesson 6 is 35 days after 2021-09-01,
    // so 2021-10-06.
    const year_month_day day {sys_days(2021y / September / 1) + days(7 * (lesson - 1))};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u 19:00:00", static_cast<int>(day.year()),
        static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return text;
}

} // namespace

// The first header of this name, whatever its case. An absent header and an empty one both give an
// empty text.
std::string DemoRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (support::equalsIgnoringCase(key, name))
            return value;
    }
    return {};
}

// Members are initialised in the order of their declaration, so settings_ has to be declared
// before streams_ and rate_, which read it. The parameter itself is moved from by then.
DemoShop::DemoShop(DemoShopSettings settings)
    : settings_(std::move(settings))
    , server_(std::make_unique<httplib::Server>())
    , streams_(settings_.streamCache)
    , rate_(settings_.rateBytesPerSecond)
{
    const support::ShopProfile& profile = support::shopProfile;
    if (settings_.appId.empty())
        settings_.appId = profile.shopAppId;
    // Only empty ids are filled in; those the caller gave stay. The index is the grade, which also
    // picks the lesson count in lessonCounts.
    for (size_t grade = 0; grade < settings_.goodsIds.size(); ++grade) {
        if (settings_.goodsIds[grade].empty())
            settings_.goodsIds[grade] = profile.gradeGoodsIds[grade];
    }
    if (!settings_.sessionFile.empty()) {
        // A file that cannot be read counts as empty: the shop then starts with no session known.
        const std::string known = support::readWholeFile(settings_.sessionFile).value_or("");
        // Only lines closed by a newline count. Of "a\nb\nc" the tokens a and b are taken, and c,
        // perhaps half written, is left.
        for (size_t at = 0, end; (end = known.find('\n', at)) != std::string::npos; at = end + 1)
            tokens_.insert(known.substr(at, end - at));
    }
    if (settings_.transcoderFile.empty())
        settings_.transcoderFile = MIREVAN_DEMO_TRANSCODER;
    // Enough workers for a downloader that fetches many segments at once.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The platform takes small JSON bodies; a larger one is refused (413) before it is held.
    server_->set_payload_max_length(largestBody);
    if (settings_.logRequests) {
        server_->set_logger([](const httplib::Request& request, const httplib::Response& response) {
            // The path alone: queries carry login codes.
            std::fprintf(stderr, "%s %s %d\n", request.method.c_str(), request.path.c_str(), response.status);
        });
    }
    addRoutes();
}

// The server's thread uses this object, and destroying a std::thread that is still joinable ends
// the program, so it is joined first.
DemoShop::~DemoShop()
{
    stop();
}

bool DemoShop::start(int port)
{
    // Already running: the port in use stays, whatever port is asked for now.
    if (thread_.joinable())
        return true;
    // Port 0 lets the system choose a free one. Either way a failed bind leaves port_ at -1, and
    // no thread is started.
    if (port == 0)
        port_ = server_->bind_to_any_port("127.0.0.1");
    else
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ <= 0)
        return false;
    // Between bind and listen: the lessons' links contain the port, which is known only now, and
    // the first request must already find the catalogues.
    addDefaultCatalogues();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the server runs would be lost.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void DemoShop::stop()
{
    // Nothing to do before start() or after an earlier stop(), so the destructor may call this in
    // any case.
    if (!thread_.joinable())
        return;
    server_->stop();
    thread_.join();
}

// Holds the real port only after start() has succeeded.
std::string DemoShop::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Replaces the whole catalogue of this id. Set before start(), it also keeps the default one from
// being added.
void DemoShop::setCatalogue(const std::string& goodsId, std::vector<DemoLesson> lessons)
{
    std::lock_guard lock(mutex_);
    catalogues_[goodsId] = std::move(lessons);
}

// A session without the QR steps: the token is good at once as the pc_user_key cookie.
std::string DemoShop::signIn()
{
    std::lock_guard lock(mutex_);
    return issueToken();
}

void DemoShop::expireSessions()
{
    // Logins are kept: a code already confirmed still hands out its old token, which is no longer
    // accepted, and scanning it again makes no new one. Signing in again takes a new code.
    std::lock_guard lock(mutex_);
    tokens_.clear();
    // Emptied too, or the next shop constructed on this file would take the old tokens back in.
    if (!settings_.sessionFile.empty())
        support::replaceFileAtomically(settings_.sessionFile, "", 0600);
}

// The caller must hold mutex_, as signIn() and the scan route do; this method changes tokens_
// without locking.
std::string DemoShop::issueToken()
{
    const std::string token = support::randomHex(32);
    tokens_.insert(token);
    if (!settings_.sessionFile.empty()) {
        // One short append: concurrent shops cannot interleave within it.
        const std::string line = token + "\n";
        // O_APPEND puts each line at the file's end as it is then, so shops sharing the file do
        // not overwrite each other's tokens. A new file is readable by its owner only.
        support::FileDescriptor file(
            ::open(settings_.sessionFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        // If the file cannot be opened, the token still works in this shop; it is just not
        // remembered for later ones.
        if (file.get() >= 0)
            support::writeAll(file.get(), line);
    }
    return token;
}

// A copy, oldest first, so the caller can go through it while new requests are being logged.
std::vector<DemoRequest> DemoShop::requests() const
{
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

std::vector<DemoRequest> DemoShop::requests(std::string_view path) const
{
    std::vector<DemoRequest> matching = requests();
    std::erase_if(matching, [&](const DemoRequest& request) {
        // Compares without the query: "/qr/scan?code=1" matches "/qr/scan". Without a "?" find()
        // gives npos and the whole target is compared.
        return std::string_view(request.target).substr(0, request.target.find('?')) != path;
    });
    return matching;
}

// Needs port_ for the links. settings_.goodsIds may have no more entries than lessonCounts, since
// both are read with the same index.
void DemoShop::addDefaultCatalogues()
{
    std::lock_guard lock(mutex_);
    for (size_t grade = 0; grade < settings_.goodsIds.size(); ++grade) {
        const std::string& goodsId = settings_.goodsIds[grade];
        // A catalogue set by the caller wins, even an empty one.
        if (catalogues_.contains(goodsId))
            continue;
        std::vector<DemoLesson>& lessons = catalogues_[goodsId];
        for (int lesson = 1; lesson <= lessonCounts[grade]; ++lesson) {
            // The broken lessons are listed like the others; a client meets the fault only when it
            // fetches the stream.
            lessons.push_back({lessonTitle(lesson), lectureTime(lesson),
                baseUrl() + "/hls/" + goodsId + "/" + std::to_string(lesson) + "/index.m3u8"});
        }
    }
}

// Turns a finished answer into one sent piece by piece. Without a limit, or without a body, the
// answer stays as the handler made it.
void DemoShop::throttle(httplib::Response& response)
{
    if (!rate_.limited() || response.body.empty())
        return;
    // The provider runs after the handler has returned, so it shares ownership of the body instead
    // of pointing into the response.
    auto body = std::make_shared<std::string>(std::move(response.body));
    response.body.clear();
    const std::string type = response.get_header_value("Content-Type");
    // The provider call sets the type again and the headers may hold a name twice, so the old
    // entry goes first.
    response.headers.erase("Content-Type");
    response.set_content_provider(
        body->size(), type, [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
            // A range past the end is asked for as far as the body goes (the library's length
            // does not stop there).
            if (offset >= body->size())
                return false;
            // The smallest of three bounds: of a body of 100,000 bytes, at offset 98,304, at most
            // 1,696 are sent. The library calls again for the rest.
            const size_t piece = std::min({length, rate_.pieceSize(), body->size() - offset});
            // rate_ belongs to the shop, not to one answer, so parallel downloads draw on the same
            // limit.
            rate_.take(piece);
            return sink.write(body->data() + offset, piece);
        });
}

void DemoShop::addRoutes()
{
    httplib::Server& server = *server_;

    // Every request is recorded before it is answered, so what a client got was recorded first.
    const auto route = [this, &server](const char* method, const char* path, auto handler) {
        // Takes the handler by copy, since the server keeps this wrapper long after addRoutes()
        // has returned.
        auto recorded = [this, handler](const httplib::Request& request, httplib::Response& response) {
            // The target keeps its query, and the body is cut to keptBody for the log only; the
            // handler sees all of it.
            DemoRequest record {request.method, request.target, {}, request.body.substr(0, keptBody)};
            for (const auto& header : request.headers) {
                // The library adds these entries about the connection itself; the client did not
                // send them.
                if (!header.first.starts_with("REMOTE_") && !header.first.starts_with("LOCAL_"))
                    record.headers.push_back(header);
            }
            {
                // Released before the wait and the handler: most handlers lock mutex_ themselves,
                // and one request's latency must not hold up the others.
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(record));
                if (requests_.size() > keptRequests)
                    requests_.pop_front();
            }
            std::this_thread::sleep_for(settings_.latency);
            handler(request, response);
            // Last, because it needs the body and type the handler has set.
            throttle(response);
        };
        // Any method other than "GET" is registered as POST.
        if (std::string_view(method) == "GET")
            server.Get(path, recorded);
        else
            server.Post(path, recorded);
    };

    // The app id names the shop on a platform that serves many.
    const auto forThisShop = [this](const httplib::Request& request, httplib::Response& response) {
        // On a mismatch the refusal is already written here, so a handler that gets false must
        // return without answering.
        if (request.get_param_value("app_id") == settings_.appId)
            return true;
        answerJson(response, 1001, "unknown app_id");
        return false;
    };

    route("GET", "/page/624040", [this](const httplib::Request&, httplib::Response& response) {
        std::string session;
        {
            // Held for the insertion only; the answer is built from the copy in session.
            std::lock_guard lock(mutex_);
            session = *shopSessions_.insert(support::randomHex(24)).first;
        }
        // set_header adds and does not replace, so both cookies are sent. Only shop_session is
        // asked for later, when a login code is requested.
        response.set_header("Set-Cookie", "shop_session=" + session + "; Path=/; HttpOnly");
        response.set_header("Set-Cookie", "shop_region=cn; Path=/");
        response.set_content(page("演示网校 · Demo school", "<h1>演示网校 · Demo school</h1>"), htmlType);
    });

    route("GET", "/auth/authorize_qr_code",
        [this, forThisShop](const httplib::Request& request, httplib::Response& response) {
            if (!forThisShop(request, response))
                return;
            std::lock_guard lock(mutex_);
            // The code is bound to a visitor of the shop page.
            if (!shopSessions_.contains(requestCookie(request, "shop_session"))) {
                answerJson(response, 1002, "open the shop page first");
                return;
            }
            const std::string code = support::randomHex(32);
            // Records when the code was issued; its token stays empty until the scan page is
            // opened.
            logins_[code] = {Clock::now()};
            const std::string address = baseUrl() + "/qr/scan?code=" + code;
            // Called with mutex_ held: the callback must not call a method that locks it, such as
            // requests(), nor wait for the address to be opened, as the scan route needs the same
            // lock.
            if (settings_.qrCodeIssued)
                settings_.qrCodeIssued(address);
            answerJson(response, 0, "success", {{"code", code}, {"qr_code_url", address}});
        });

    route("GET", "/qr/scan", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        const auto login = logins_.find(request.get_param_value("code"));
        // Age counts from the issue of the code, not from the last poll, and an unknown code gets
        // the same answer as an expired one.
        if (login == logins_.end() || Clock::now() - login->second.issued > settings_.codeLifetime) {
            response.status = 410;
            response.set_content(
                page("二维码已失效", "<h1>二维码已失效</h1><p>This QR code has expired.</p>"), htmlType);
            return;
        }
        // Lets a client try the unregistered case. Opening the address again without the
        // parameter, within the code's lifetime, still confirms the login.
        if (request.get_param_value("unregistered") == "1") {
            login->second.state = Login::State::unregistered;
            response.set_content(page("尚未注册",
                                     "<h1>尚未注册</h1><p>这个微信用户还没有在网校注册。</p>"
                                     "<p>This WeChat user has not registered with the school.</p>"),
                htmlType);
            return;
        }
        // Opening the page again keeps the first token, which the client may already have fetched.
        if (login->second.state != Login::State::confirmed) {
            login->second.state = Login::State::confirmed;
            login->second.token = issueToken();
        }
        response.set_content(page("登录已确认",
                                 "<h1>登录已确认</h1><p>演示网校不需要手机：打开这个页面就等于用微信扫码并确认。"
                                 "请回到 Mirevan。</p><p>Login confirmed. The demo school needs no phone: "
                                 "opening this page stands for scanning the code with WeChat and confirming. "
                                 "Go back to Mirevan.</p>"),
            htmlType);
    });

    route("GET", "/auth/authorize_status",
        [this, forThisShop](const httplib::Request& request, httplib::Response& response) {
            if (!forThisShop(request, response))
                return;
            std::lock_guard lock(mutex_);
            // Used in place of answerJson because this route can send its code as text, "9000"
            // instead of 9000, when statusAsText is set.
            const auto answer = [&](int code, std::string_view message, Json data = Json::object()) {
                const Json body {{"code", settings_.statusAsText ? Json(std::to_string(code)) : Json(code)},
                    {"msg", message}, {"data", std::move(data)}};
                response.set_content(body.dump(), jsonType);
            };
            const auto login = logins_.find(request.get_param_value("code"));
            // Expiry comes before the state: a confirmed code polled too late gives 9004 and no
            // token. Within its lifetime, each poll of a confirmed code gives the same token.
            if (login == logins_.end() || Clock::now() - login->second.issued > settings_.codeLifetime)
                answer(9004, "二维码已过期");
            else if (login->second.state == Login::State::unregistered)
                answer(9001, "用户未注册");
            else if (login->second.state == Login::State::confirmed)
                answer(0, "success", {{"token", login->second.token}});
            else
                answer(9000, "等待扫码");
        });

    route("GET", "/auth/get_user_info",
        [this, forThisShop](const httplib::Request& request, httplib::Response& response) {
            if (!forThisShop(request, response))
                return;
            std::lock_guard lock(mutex_);
            // The cookie must hold a token from issueToken() or the session file. After
            // expireSessions() the same cookie gets 2001.
            if (!tokens_.contains(requestCookie(request, "pc_user_key"))) {
                answerJson(response, 2001, "未登录");
                return;
            }
            const DemoUser& user = settings_.user;
            response.set_header("Set-Cookie", "shop_visited=1; Path=/");
            answerJson(response, 0, "success",
                {{"user_info",
                    {{"app_id", settings_.appId}, {"user_id", user.userId}, {"wx_name", user.wxName},
                        {"wx_nickname", user.wxNickname}, {"wx_avatar", user.wxAvatar}, {"phone", user.phone}}}});
        });

    route("GET", "/index", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            page("注册 · Register",
                "<h1>注册 · Register</h1><p>演示网校的用户都已注册；真实网校在这里注册并绑定手机号。</p>"
                "<p>Every user of the demo school is registered; a real school registers "
                "users and their phone numbers here.</p>"),
            htmlType);
    });

    // The lessons' streams, made on first demand.
    route("GET", R"(/hls/([A-Za-z0-9_]+)/(\d{1,4})/([a-z0-9]{1,16}\.(m3u8|ts)))",
        [this](const httplib::Request& request, httplib::Response& response) {
            // Only the ids in the settings have streams here. A catalogue set under another id
            // needs links that lead elsewhere. No lock is needed, as these ids do not change after
            // the constructor.
            const auto grade
                = std::find(settings_.goodsIds.begin(), settings_.goodsIds.end(), request.matches[1].str());
            // The pattern allows four digits at most, so the number cannot overflow; "0" and
            // "0000" fall to the check below.
            const int lesson = std::atoi(request.matches[2].str().c_str());
            const std::string file = request.matches[3];
            const bool playlist = request.matches[4] == "m3u8";
            // The test for end() must stay first: the later ones use grade as an index into
            // lessonCounts.
            if (grade == settings_.goodsIds.end() || lesson < 1
                || lesson > lessonCounts[grade - settings_.goodsIds.begin()] || lesson == lessonWithoutPlaylist) {
                response.status = 404;
                return;
            }
            if (lesson == lessonWithoutMedia) {
                // The playlist itself is sound and names two segments; each is then answered with
                // status 200 and a web page, so the fault shows only in the content.
                if (playlist)
                    response.set_content("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg000.ts\n#EXTINF:1.0,\n"
                                         "seg001.ts\n#EXT-X-ENDLIST\n",
                        playlistType);
                else
                    response.set_content(
                        page("不是视频", "<p>这不是视频片段。This is not a media segment.</p>"), htmlType);
                return;
            }
            const std::string directory = streams_.lessonDirectory(
                *grade + "-" + std::to_string(lesson), lessonTitle(lesson), 300 + 20 * lesson);
            const auto bytes = directory.empty() ? std::nullopt : support::readWholeFile(directory + "/" + file);
            if (!bytes) {
                // No directory means the stream could not be provided, 503; a directory without
                // this file means a wrong name, 404.
                response.status = directory.empty() ? 503 : 404;
                return;
            }
            response.set_content(*bytes, playlist ? playlistType : segmentType);
        });

    route("GET", "/tools/M3U8", [this](const httplib::Request&, httplib::Response& response) {
        // Read afresh for each request, so a replaced file is served without a restart.
        const auto bytes = support::readWholeFile(settings_.transcoderFile);
        if (!bytes) {
            response.status = 404;
            return;
        }
        response.set_content(*bytes, "application/octet-stream");
    });

    route("POST", "/api/xe.goods.relation.get/1.0.0",
        [this, forThisShop](const httplib::Request& request, httplib::Response& response) {
            if (!forThisShop(request, response))
                return;
            // Needs only the body, so it runs before the lock. Its fault is reported after the
            // session check: without a valid token the answer is 2001, however wrong the body is.
            const PageRequest wanted = readPageRequest(request.body);
            std::lock_guard lock(mutex_);
            if (!tokens_.contains(requestCookie(request, "pc_user_key"))) {
                answerJson(response, 2001, "未登录");
                return;
            }
            if (!wanted.fault.empty()) {
                answerJson(response, 4001, wanted.fault);
                return;
            }
            const auto catalogue = catalogues_.find(wanted.goodsId);
            if (catalogue == catalogues_.end()) {
                answerJson(response, 4004, "no such goods");
                return;
            }
            // A reference, not a copy: it holds because mutex_ stays locked to the end and
            // setCatalogue() has to wait.
            const std::vector<DemoLesson>& lessons = catalogue->second;
            size_t first = 0;
            if (!wanted.lastId.empty()) {
                const std::string_view cursor(wanted.lastId);
                const char* digits = cursor.data() + settings_.cursorPrefix.size();
                const char* end = cursor.data() + cursor.size();
                // What follows the prefix must be a number and nothing else: "20" goes on after 20
                // lessons, "20x" is refused. With no digits from_chars stops where it began, which
                // is also the end, hence the separate check.
                if (!cursor.starts_with(settings_.cursorPrefix) || std::from_chars(digits, end, first).ptr != end
                    || digits == end || first > lessons.size()) {
                    answerJson(response, 4002, "unknown last_id");
                    return;
                }
            }
            // With 47 lessons and a page_size of 20 the pages cover 0 to 20, 20 to 40 and 40 to
            // 47. The last_id of the first two ends in 20 and 40; the third's is empty, which
            // tells the client to stop.
            const size_t next = std::min(lessons.size(), first + wanted.pageSize);
            Json list = Json::array();
            for (size_t i = first; i < next; ++i) {
                // Ids count from 1 over the whole catalogue, so they do not depend on the page
                // size.
                list.push_back({{"resource_id", "v_" + wanted.goodsId + "_" + std::to_string(i + 1)},
                    {"resource_type", 3}, {"title", lessons[i].title}, {"start_at", lessons[i].startAt},
                    {"video_m3u8_url", lessons[i].m3u8Url}});
            }
            answerJson(response, 0, "success",
                {{"goods_list", std::move(list)},
                    {"last_id", next < lessons.size() ? settings_.cursorPrefix + std::to_string(next) : ""},
                    {"total", lessons.size()}});
        });
}

} // namespace mirevan::demo
