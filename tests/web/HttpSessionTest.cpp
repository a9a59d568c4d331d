/*
 * Drives HttpSession over loopback connections and judges it by what a server received and by what
 * the session then reports. Most tests follow one order: open a request, set headers or cookies on
 * it, send it, then read status, headers and body. The fixture's server echoes requests back as
 * text, so an expectation on the response body is often an expectation on the request as sent.
 * Handlers run on server threads and share a port list and an attempt counter with the test body.
 * Where a proper server library would not misbehave enough, HostileServer supplies cut, endless or
 * malformed answers.
 */
#include "web/HttpSession.h"

#include "support/AtomicFile.h"
#include "web/HostileServer.h"
#include "web/TestServer.h"
#include "web/UploadBody.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace mirevan::web;
using mirevan::support::readWholeFile;

// Gives each test a server of its own with the routes below. GoogleTest builds a new fixture
// object per test, so the recorded ports and attempts start empty.
class HttpSessionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        auto& http = server.server();
        // Lets one connection carry up to 100 requests, so that a change of port in the connection
        // test comes from the session and not from the server closing.
        http.set_keep_alive_max_count(100);
        // Answers with the request itself: method and target on the first line, then the header
        // lines, an empty line and the body. Tests look for "Name: value\n" to check a header and
        // for "\n" plus the body at the end to check the body.
        const auto echo = [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex);
                ports.push_back(request.remote_port);
            }
            response.set_content(
                request.method + " " + request.target + "\n" + headerDump(request) + "\n" + request.body, "text/plain");
        };
        // Two separate Set-Cookie fields; the response's headers are a multimap, so the second is
        // added beside the first.
        http.Get("/cookies", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Set-Cookie", "sid=s1; path=/");
            response.headers.emplace("Set-Cookie", "uid=7");
            response.set_content("set", "text/plain");
        });
        // One mebibyte of the alphabet over and over: the byte at i is 'a' + i % 26, so a reader
        // can check any position without holding a second copy.
        http.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            std::string body(1 << 20, '\0');
            for (size_t i = 0; i < body.size(); ++i)
                body[i] = static_cast<char>('a' + i % 26);
            response.set_content(body, "application/octet-stream");
        });
        http.Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                // The offset counts the bytes already written. Pieces of 10000 go out until 300000
                // is reached, 30 in all; the digit is the piece's number modulo 10, so the first
                // piece is all '0' and the last, at offset 290000, is 29 % 10 = '9'.
                if (offset >= 300000) {
                    sink.done();
                    return true;
                }
                const std::string piece(10000, static_cast<char>('0' + offset / 10000 % 10));
                sink.write(piece.data(), piece.size());
                return true;
            });
        });
        // A redirect with two headers whose names both end in "Location", to tell a search through
        // the text from a lookup by name.
        http.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Content-Location", "/content");
            response.set_header("Location", "/target");
        });
        // Fails with 504 four times and succeeds from the fifth request on, counting in attempts.
        http.Get("/retry", [this](const httplib::Request&, httplib::Response& response) {
            response.status = ++attempts < 5 ? 504 : 200;
            response.set_content("attempt " + std::to_string(attempts.load()), "text/plain");
        });
        http.Get("/missing", [this](const httplib::Request&, httplib::Response& response) {
            ++attempts;
            response.status = 404;
        });
        // Everything else is echoed; handlers match in the order they were registered.
        http.Get(".*", echo);
        http.Post(".*", echo);
        http.Put(".*", echo);
        http.Delete(".*", echo);
        // Started last, when the routes are complete, since from here on server threads read them.
        server.start();
    }

    TestServer server;
    // Guards ports, which handlers fill on server threads while the test body reads it.
    std::mutex mutex;
    // The client's port for each echoed request, in order of arrival; equal neighbours mean the
    // same connection. The routes with handlers of their own add nothing here.
    std::vector<int> ports;
    // Requests seen by /retry and /missing together, so a test using both sets it back to 0 in
    // between.
    std::atomic<int> attempts = 0;
};

// The odd part goes first and the rest in pieces of 2048: 5000 = 904 + 2048 + 2048. An exact
// multiple has no empty first piece, and an empty body has no pieces at all.
TEST(UploadPiecesTest, RemainderFirstThenWholePieces)
{
    EXPECT_EQ(uploadPieces(5000), (std::vector<size_t> {904, 2048, 2048}));
    EXPECT_EQ(uploadPieces(4096), (std::vector<size_t> {2048, 2048}));
    EXPECT_EQ(uploadPieces(2048), (std::vector<size_t> {2048}));
    EXPECT_EQ(uploadPieces(10), (std::vector<size_t> {10}));
    EXPECT_EQ(uploadPieces(0), (std::vector<size_t> {}));
}

// An empty method means GET, and the request's own URL serves as Referer.
TEST_F(HttpSessionTest, GetWithDefaultsStepByStep)
{
    HttpSession session;
    EXPECT_FALSE(session.setCookie("a=1")); // cookie handling off and no request: nothing to set
    ASSERT_TRUE(session.open("", server.url("/page?x=1")));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.statusCode(), 200);
    EXPECT_EQ(session.statusText(), "OK");
    EXPECT_EQ(session.responseHeader("content-type"), "text/plain");
    // The header block is handed out as received, from the status line to the empty line that ends
    // it.
    EXPECT_TRUE(session.responseHeaders().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(session.responseHeaders().ends_with("\r\n\r\n"));
    // Compares the whole echo rather than searching it, so a default header added or lost shows up
    // here. The two newlines at the end are the last header line's own and the one before the
    // empty body.
    EXPECT_EQ(session.responseText(),
        "GET /page?x=1\n"
        "Accept: */*\n"
        "Host: 127.0.0.1:"
            + std::to_string(server.port())
            + "\n"
              "Referer: "
            + server.url("/page?x=1")
            + "\n"
              "User-Agent: Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2)\n\n");
}

// The method is accepted in lower case and sent in upper case; an empty URL is refused by open()
// already.
TEST_F(HttpSessionTest, UrlWithoutSchemeGetsHttp)
{
    HttpSession session;
    ASSERT_TRUE(session.open("get", "127.0.0.1:" + std::to_string(server.port()) + "/a?b=1"));
    ASSERT_TRUE(session.send());
    EXPECT_TRUE(std::string(session.responseBytes()).starts_with("GET /a?b=1\n"));
    EXPECT_FALSE(session.open("GET", ""));
}

// A POST without a content type is sent as a form. Calling open() again on the same session starts
// the next request.
TEST_F(HttpSessionTest, PostRulesAndCallersContentType)
{
    HttpSession session;
    ASSERT_TRUE(session.open("post", server.url("/form")));
    ASSERT_TRUE(session.send());
    std::string echo(session.responseBytes());
    EXPECT_TRUE(echo.starts_with("POST /form\n")) << echo;
    EXPECT_NE(echo.find("Content-Type: application/x-www-form-urlencoded\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find("Accept: */*\n"), std::string::npos) << echo;

    ASSERT_TRUE(session.open("POST", server.url("/api")));
    EXPECT_TRUE(session.setUserAgent("Catalogue/1.0"));
    EXPECT_TRUE(session.setCookie("ko_token=abc"));
    // Must take the place of the form type and not stand beside it, which is why the echo is also
    // searched for the absence of the default.
    EXPECT_TRUE(session.setContentType("application/json;charset=UTF-8"));
    ASSERT_TRUE(session.send(R"({"page":1})"));
    echo = session.responseBytes();
    EXPECT_NE(echo.find("Content-Type: application/json;charset=UTF-8\n"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("x-www-form-urlencoded"), std::string::npos) << echo;
    EXPECT_NE(echo.find("Cookie: ko_token=abc\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find("User-Agent: Catalogue/1.0\n"), std::string::npos) << echo;
    EXPECT_TRUE(echo.ends_with("\n{\"page\":1}")) << echo;

    // A body larger than one piece arrives whole.
    std::string large(5000, 'x');
    // Different bytes at both ends, so that a lost or misplaced first or last piece cannot pass
    // among the equal ones between.
    large[0] = '<';
    large[4999] = '>';
    ASSERT_TRUE(session.open("PUT", server.url("/upload")));
    ASSERT_TRUE(session.send(large));
    EXPECT_TRUE(std::string(session.responseBytes()).ends_with("\n" + large));
}

// Without a rule, setHeader adds a header or replaces the one there. Names match in any case, and
// the first spelling stays: "X-One" set to 1 and then "x-one" set to 3 goes out as "X-One: 3".
TEST_F(HttpSessionTest, HeaderRules)
{
    HttpSession session;
    ASSERT_TRUE(session.open("GET", server.url("/h")));
    EXPECT_TRUE(session.setHeader("X-One", "1"));
    EXPECT_FALSE(session.setHeader("x-one", "2", HeaderRule::addIfNew));
    EXPECT_TRUE(session.setHeader("x-one", "3")); // replaces
    EXPECT_FALSE(session.setHeader("X-Two", "2", HeaderRule::replace)); // nothing to replace
    // Takes several lines at once, separated by CR LF; the space after the colon may be missing.
    EXPECT_TRUE(session.addHeaders("X-Three: 3\r\nX-Four:4"));
    EXPECT_TRUE(session.removeHeader("X-Four"));
    EXPECT_FALSE(session.removeHeader("X-Absent"));
    // One call sets several headers to the same address; the loop below checks three of them.
    EXPECT_TRUE(session.setForwardedFor("10.1.2.3"));
    EXPECT_TRUE(session.setAjaxHeader());
    EXPECT_FALSE(session.setHeader("", "x"));
    ASSERT_TRUE(session.send());
    const std::string echo(session.responseBytes());
    EXPECT_NE(echo.find("X-One: 3\n"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("X-Two"), std::string::npos) << echo;
    EXPECT_NE(echo.find("X-Three: 3\n"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("X-Four"), std::string::npos) << echo;
    // (The test server keeps REMOTE_ADDR for itself.)
    for (const char* line : {"X-Forwarded-For: 10.1.2.3\n", "CLIENT_IP: 10.1.2.3\n", "VIA: 10.1.2.3\n"})
        EXPECT_NE(echo.find(line), std::string::npos) << echo;
    EXPECT_NE(echo.find("x-requested-with: XMLHttpRequest\n"), std::string::npos) << echo;

    // Set before open() so that the next request starts without defaults. Accept and the form
    // content type must be kept out actively here, because libcurl adds both to a POST by itself.
    session.setDefaultHeaders(false);
    ASSERT_TRUE(session.open("POST", server.url("/bare")));
    ASSERT_TRUE(session.send("x"));
    const std::string bare(session.responseBytes());
    EXPECT_EQ(bare.find("Referer"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("Accept"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("Content-Type"), std::string::npos) << bare;
}

// Requests to the same host and port share a connection; going to another port and back opens a
// new one.
TEST_F(HttpSessionTest, ConnectionKeptPerHostAndPort)
{
    HttpSession session;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(session.open("GET", server.url("/r" + std::to_string(i))));
        ASSERT_TRUE(session.send());
        // Reads the body to its end; a connection with an answer still under way could not carry
        // the next request.
        session.responseBytes();
    }
    TestServer other;
    other.server().Get(".*",
        [](const httplib::Request&, httplib::Response& response) { response.set_content("other", "text/plain"); });
    other.start();
    ASSERT_TRUE(session.open("GET", other.url("/")));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.responseBytes(), "other");
    ASSERT_TRUE(session.open("GET", server.url("/back")));
    ASSERT_TRUE(session.send());
    session.responseBytes();

    std::lock_guard lock(mutex);
    // Three requests before the other server and one after it. The other server's own request is
    // missing because its handler records no port.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_EQ(ports[1], ports[2]);
    EXPECT_NE(ports[3], ports[2]); // the other port replaced the connection
}

TEST_F(HttpSessionTest, CookieHandlingCarriesCookiesEvenWhenUnread)
{
    HttpSession session;
    EXPECT_TRUE(session.setCookieHandling());
    ASSERT_TRUE(session.open("GET", server.url("/cookies")));
    ASSERT_TRUE(session.send());
    // Nobody reads this response's headers: the next open takes its cookies all the same.
    ASSERT_TRUE(session.open("GET", server.url("/echo")));
    ASSERT_TRUE(session.send());
    const std::string echo(session.responseBytes());
    EXPECT_NE(echo.find("Cookie: sid=s1; uid=7\n"), std::string::npos) << echo;
    EXPECT_EQ(session.storedCookie("sid"), "s1");
    EXPECT_EQ(session.storedCookies(), "sid=s1; uid=7");

    HttpSession login;
    login.setCookieHandling();
    ASSERT_TRUE(login.open("GET", server.url("/cookies")));
    ASSERT_TRUE(login.send());
    EXPECT_EQ(login.responseCookies(), "sid=s1; uid=7");
    // Cookie names are looked up in any case: the server set "uid".
    EXPECT_EQ(login.responseCookie("UID"), "7");

    // A copy takes over the cookies but not the open request.
    const HttpSession copy = login;
    EXPECT_EQ(copy.cookieJar().cookieText(), "sid=s1; uid=7");
    EXPECT_EQ(copy.requestHandle(), nullptr);
}

TEST_F(HttpSessionTest, BodyReadOnceAndHeld)
{
    HttpSession session;
    ASSERT_TRUE(session.open("GET", server.url("/big")));
    ASSERT_TRUE(session.send());
    // A view into memory the session holds, so it is used before the next open().
    const std::string_view first = session.responseBytes();
    ASSERT_EQ(first.size(), 1u << 20);
    EXPECT_EQ(first.substr(0, 3), "abc");
    // The last index is 1048575, and 1048575 % 26 is 21, so the body ends in 'v'.
    EXPECT_EQ(first[(1 << 20) - 1], static_cast<char>('a' + ((1 << 20) - 1) % 26));
    EXPECT_EQ(session.responseBytes().data(), first.data()); // held, not read again

    // Sent without a Content-Length, so the session has to find the end from the chunks
    // themselves.
    ASSERT_TRUE(session.open("GET", server.url("/chunked")));
    ASSERT_TRUE(session.send());
    const std::string chunked(session.responseBytes());
    ASSERT_EQ(chunked.size(), 300000u);
    EXPECT_EQ(chunked.substr(0, 2), "00");
    EXPECT_EQ(chunked.substr(299998), "99");
}

// Saving an unread response passes it straight to the file and leaves nothing to read; saving one
// already read writes the bytes held.
TEST_F(HttpSessionTest, SaveResponseBeforeAndAfterReading)
{
    TemporaryDirectory directory;
    HttpSession session;
    ASSERT_TRUE(session.open("GET", server.url("/big")));
    ASSERT_TRUE(session.send());
    ASSERT_TRUE(session.saveResponse(directory.file("streamed")));
    // A file that cannot be read counts as empty and fails the comparison instead of throwing.
    EXPECT_EQ(readWholeFile(directory.file("streamed")).value_or("").size(), 1u << 20);
    EXPECT_TRUE(session.responseBytes().empty()); // streamed, not held

    ASSERT_TRUE(session.open("GET", server.url("/text")));
    ASSERT_TRUE(session.send());
    const std::string text = session.responseText();
    ASSERT_TRUE(session.saveResponse(directory.file("held")));
    EXPECT_EQ(readWholeFile(directory.file("held")).value_or(""), text);

    // The body is in memory by now, so the failure is the file's alone; it is reported with
    // libcurl's code for a failed write.
    EXPECT_FALSE(session.saveResponse(directory.path() + "/no/such/dir/file"));
    EXPECT_EQ(session.lastResult().curlCode, CURLE_WRITE_ERROR);
}

TEST_F(HttpSessionTest, SendFileStreamsPrefixFileAndSuffix)
{
    TemporaryDirectory directory;
    std::string content(5000, '\0');
    // Covers the byte values 0 to 250, zero bytes and line ends included. Because 251 does not
    // divide 2048, each piece of that size starts elsewhere in the pattern (2048 % 251 = 40), so
    // swapped or repeated pieces would show.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is sent.
    std::ofstream(directory.file("upload.bin"), std::ios::binary) << content;

    HttpSession session;
    ASSERT_TRUE(session.open("POST", server.url("/files")));
    const std::string prefix = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
    ASSERT_TRUE(session.sendFile(directory.file("upload.bin"), prefix, "\r\n--b--\r\n"));
    EXPECT_TRUE(std::string(session.responseBytes()).ends_with("\n" + prefix + content + "\r\n--b--\r\n"));

    ASSERT_TRUE(session.open("POST", server.url("/files")));
    // A missing file is noticed before anything goes out, hence the status 0 below.
    EXPECT_FALSE(session.sendFile(directory.file("absent.bin")));
    EXPECT_EQ(session.statusCode(), 0); // not sent
}

// One answer and the text expected from it. The body is a std::string so that it can contain a
// zero byte; name becomes part of the test's name and may hold only letters, digits and
// underscores, each name once.
struct CharsetCase
{
    const char* name;
    const char* contentType;
    std::string body;
    std::string text;
};

class ResponseTextTest : public testing::TestWithParam<CharsetCase>
{ };

TEST_P(ResponseTextTest, CharsetRule)
{
    TestServer server;
    server.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
        // GetParam() is static, so the handler reaches the current case without capturing
        // anything.
        response.set_content(GetParam().body, GetParam().contentType);
    });
    server.start();
    HttpSession session;
    ASSERT_TRUE(session.open("GET", server.url("/")));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.responseText(), GetParam().text);
}

const std::string gbkBody = "\xD6\xD0\xCE\xC4 \xBF\xCE"; // 中文 课
const std::string metaUtf8 = "<meta charset=utf-8>中文";

// A charset in the header decides, and bytes invalid in it become U+FFFD. Without one, an unquoted
// charset=utf-8 in an HTML body or a body that is valid UTF-8 is kept as it is, and the rest is
// read as GBK. In the last case the length 5 is given because the literal would otherwise end at
// its zero byte; the text does end there, leaving "ab".
INSTANTIATE_TEST_SUITE_P(Cases, ResponseTextTest,
    testing::Values(
        CharsetCase {"declared_utf8", "application/json; charset=utf-8", "{\"t\":\"中文\"}", "{\"t\":\"中文\"}"},
        CharsetCase {"declared_utf8_invalid_bytes", "text/plain; charset=UTF8", "a\xFF", "a\xEF\xBF\xBD"},
        CharsetCase {"html_body_declares", "text/html", metaUtf8, metaUtf8},
        CharsetCase {"undeclared_valid_utf8", "application/json", "{\"t\":\"中文\"}", "{\"t\":\"中文\"}"},
        CharsetCase {"undeclared_gbk", "text/plain", gbkBody, "中文 课"},
        CharsetCase {"html_quoted_declaration_is_gbk", "text/html", "<meta charset=\"utf-8\">" + gbkBody,
            "<meta charset=\"utf-8\">中文 课"},
        CharsetCase {"ends_at_zero_byte", "text/plain", std::string("ab\0cd", 5), "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpSessionTest, RawAndUtf8Texts)
{
    TestServer gbk;
    gbk.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
        // The declared charset contradicts the bytes on purpose: the raw text ignores the
        // declaration and reads GBK, the UTF-8 text holds to UTF-8.
        response.set_content(gbkBody, "text/plain; charset=utf-8");
    });
    gbk.start();
    HttpSession session;
    ASSERT_TRUE(session.open("GET", gbk.url("/")));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.responseRawText(), "中文 课");
    // No two neighbouring bytes form a valid UTF-8 sequence: D6, D0, CE and C4 each lack their
    // continuation byte, BF continues nothing and the last CE is cut off. That makes four
    // replacement characters, the space, and two more.
    EXPECT_EQ(session.responseUtf8Text(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(HttpSessionTest, RedirectsAreReturnedNotFollowed)
{
    HttpSession session;
    ASSERT_TRUE(session.open("GET", server.url("/moved")));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.statusCode(), 302);
    // The first "Location:" of the block counts, also inside "Content-Location:".
    EXPECT_EQ(session.redirectLocation(), "/content");
    // The lookup by name compares the whole name, so Content-Location does not get in its way.
    EXPECT_EQ(session.responseHeader("Location"), "/target");
}

TEST_F(HttpSessionTest, Retries)
{
    HttpSession session;
    // The default options allow at least five attempts, and a 504 is worth another one.
    EXPECT_TRUE(session.getWithRetry(server.url("/retry")));
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(std::string(session.responseBytes()), "attempt 5");

    attempts = 0;
    // A 404 is final: one request, no repetition.
    EXPECT_FALSE(session.getWithRetry(server.url("/missing")));
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(session.lastResult().httpStatus, 404);
    EXPECT_EQ(session.lastResult().message, "HTTP 404 Not Found");

    attempts = 0;
    HttpSession::RetryOptions none;
    // With no attempts allowed the call fails without sending anything, as the untouched counter
    // shows.
    none.attempts = 0;
    EXPECT_FALSE(session.getWithRetry(server.url("/missing"), none));
    EXPECT_EQ(attempts, 0);

    // The options carry a cookie text and extra header lines, both applied to the request that the
    // call opens itself.
    HttpSession::RetryOptions withCookie;
    withCookie.cookieText = "a=1";
    withCookie.lines = "X-Test: yes";
    EXPECT_TRUE(session.postWithRetry(server.url("/post"), "body", withCookie));
    const std::string echo(session.responseBytes());
    EXPECT_NE(echo.find("Cookie: a=1\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find("X-Test: yes\n"), std::string::npos) << echo;
    EXPECT_TRUE(echo.ends_with("\nbody")) << echo;
}

TEST_F(HttpSessionTest, FailuresLeaveTheObjectUsable)
{
    HttpSession session;
    EXPECT_FALSE(session.send()); // nothing open
    EXPECT_EQ(session.statusCode(), 0);
    EXPECT_TRUE(session.responseBytes().empty());

    std::string url;
    {
        // Started and destroyed again just to obtain a port on which nobody listens any more.
        TestServer gone;
        gone.start();
        url = gone.url("/");
    }
    ASSERT_TRUE(session.open("GET", url));
    // open() does not connect yet; the refused connection appears here.
    EXPECT_FALSE(session.send());
    EXPECT_EQ(session.statusCode(), 0);
    EXPECT_EQ(session.responseHeaders(), "");
    EXPECT_EQ(session.lastResult().curlCode, CURLE_COULDNT_CONNECT);

    ASSERT_TRUE(session.open("GET", server.url("/again")));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.statusCode(), 200);
    EXPECT_TRUE(session.lastResult().ok());
}

TEST_F(HttpSessionTest, SettingsProxyCredentialsAndTimeOuts)
{
    RecordingProxy proxy;
    HttpSession session;
    // Set before a request exists, the credentials wait for the next one.
    ASSERT_TRUE(session.setProxy(proxy.address(), "user", "secret"));
    // Names under .invalid are reserved never to resolve, so an answer proves that the request
    // went through the proxy.
    ASSERT_TRUE(session.open("GET", "http://lessons.invalid/list"));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.responseBytes(), "via proxy");
    // A proxy is given the full URL in the request line, not just the path.
    EXPECT_EQ(proxy.target, "http://lessons.invalid/list");
    EXPECT_EQ(proxy.authorization, "Basic dXNlcjpzZWNyZXQ=");

    ASSERT_TRUE(session.setProxy("")); // back to no proxy
    ASSERT_TRUE(session.open("GET", server.url("/direct")));
    // Here a request is already open, and the credentials apply to it at once.
    EXPECT_TRUE(session.setCredentials("reader", "pw"));
    ASSERT_TRUE(session.send());
    const std::string echo(session.responseBytes());
    EXPECT_TRUE(echo.starts_with("GET /direct\n")) << echo;
    EXPECT_NE(echo.find("Authorization: Basic cmVhZGVyOnB3\n"), std::string::npos) << echo;

    TestServer slow;
    slow.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        response.set_content("late", "text/plain");
    });
    slow.start();
    // One second for each of the four time-outs against a server that waits 2.5 seconds, so send()
    // gives up before any header arrives and there is no status.
    ASSERT_TRUE(session.setTimeouts(1000, 1000, 1000, 1000));
    ASSERT_TRUE(session.open("GET", slow.url("/")));
    EXPECT_FALSE(session.send());
    EXPECT_EQ(session.statusCode(), 0);
}

TEST_F(HttpSessionTest, HeadAndCallersSession)
{
    CURLM* shared = curl_multi_init();
    {
        // The inner scope destroys the session before the shared handle is cleaned up, as libcurl
        // wants its transfers gone first.
        HttpSession session;
        EXPECT_EQ(session.sessionHandle(shared), shared);
        ASSERT_TRUE(session.open("HEAD", server.url("/big")));
        ASSERT_TRUE(session.send());
        EXPECT_EQ(session.statusCode(), 200);
        // The length of the body a GET would bring, 1 << 20 bytes; the body itself is absent and
        // must not be waited for.
        EXPECT_EQ(session.responseHeader("Content-Length"), "1048576");
        EXPECT_TRUE(session.responseBytes().empty());
        // Lets go of the caller's handle without destroying it.
        session.close();
        EXPECT_EQ(session.sessionHandle(), nullptr);
    }
    // Still the caller's to close.
    EXPECT_EQ(curl_multi_cleanup(shared), CURLM_OK);
}

TEST_F(HttpSessionTest, ServerCannotPlantCookiesOrHeaders)
{
    // Three lines to tell apart: "Set-Cookie:" inside another header's value sets nothing, a
    // cookie line with a lone CR in it is dropped whole, sid included, and the lower-case
    // set-cookie counts.
    HostileServer raw([](const HostileServer::Request&, HostileServer::Connection& connection) {
        connection.send(
            "HTTP/1.1 200 OK\r\nX-Note: please Set-Cookie: admin=1\r\nSet-Cookie: sid=1\rX-Evil: injected\r\n"
            "set-cookie: ok=2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    HttpSession session;
    session.setCookieHandling();
    ASSERT_TRUE(session.open("GET", raw.url("/cookies")));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.responseCookies(), "ok=2");
    // Goes to the echo server to show what the session passes on from the first answer.
    ASSERT_TRUE(session.open("GET", server.url("/echo")));
    ASSERT_TRUE(session.send());
    const std::string echo(session.responseBytes());
    EXPECT_NE(echo.find("Cookie: ok=2\n"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("X-Evil"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("admin"), std::string::npos) << echo;

    // Nor does a cookie text the caller was handed.
    HttpSession plain;
    ASSERT_TRUE(plain.open("GET", server.url("/echo")));
    // The text is taken cookie by cookie: "a=1" is sent, while "b=2" is dropped along with the
    // line break and the header that follow it. The call still returns true.
    EXPECT_TRUE(plain.setCookie("a=1; b=2\r\nX-Evil: injected"));
    ASSERT_TRUE(plain.send());
    const std::string sent(plain.responseBytes());
    EXPECT_NE(sent.find("Cookie: a=1\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("X-Evil"), std::string::npos) << sent;
}

TEST_F(HttpSessionTest, BodyCutShortIsAnError)
{
    HostileServer raw([](const HostileServer::Request&, HostileServer::Connection& connection) {
        // Announces 1000 bytes and sends 500; the connection closes when the handler returns.
        connection.send(HostileServer::head(200, "text/plain", 1000) + std::string(500, 'x'));
    });
    HttpSession session;
    ASSERT_TRUE(session.open("GET", raw.url("/short")));
    // Succeeds because the headers are complete. The missing half appears only on reading, and
    // then the half received is withheld too.
    ASSERT_TRUE(session.send());
    EXPECT_TRUE(session.responseBytes().empty());
    EXPECT_EQ(session.lastResult().curlCode, CURLE_PARTIAL_FILE);
}

TEST(HttpSessionLimitsTest, TotalTimeBodySizeAndStopEndARequest)
{
    // Destroyed after the session, and its destructor ends the pauses of /drip, which would
    // otherwise go on for nearly three hours (1048576 bytes, ten every 100 ms).
    HostileServer server(hostileBodies());
    TestServer plain;
    plain.server().Get(
        "/", [](const httplib::Request&, httplib::Response& response) { response.set_content("fine", "text/plain"); });
    plain.start();
    HttpSession session;
    // Bytes keep arriving ten times a second, so it takes a limit on the whole request to end it,
    // not one on silence.
    session.setLimits({.total = std::chrono::seconds(1)});
    ASSERT_TRUE(session.open("POST", server.url("/drip")));
    ASSERT_TRUE(session.send("{}")); // the headers come at once
    EXPECT_EQ(session.responseBytes(), "");
    EXPECT_EQ(session.lastResult().curlCode, CURLE_OPERATION_TIMEDOUT);

    session.setLimits({.bodyBytes = 1 << 20});
    for (const char* path : {"/endless", "/announced"}) {
        SCOPED_TRACE(path);
        // The limit may strike during send() or only while the body is read, as /announced names
        // its 1 << 30 bytes in the headers and /endless gives no length. Either way the result
        // checked below is the same.
        if (session.open("GET", server.url(path)) && session.send()) {
            EXPECT_EQ(session.responseBytes(), "");
        }
        EXPECT_EQ(session.lastResult().curlCode, CURLE_FILESIZE_EXCEEDED);
        EXPECT_EQ(session.lastResult().message, "the answer is larger than 1048576 bytes");
    }

    // Nothing but the stop ends this one: no stall rule, no total.
    std::stop_source stop;
    session.setLimits({.stop = stop.get_token()});
    session.setTimeouts(1000, 1000, 3600000, 3600000);
    ASSERT_TRUE(session.open("GET", server.url("/drip")));
    ASSERT_TRUE(session.send());
    // A thread of its own, because responseBytes() below blocks until the stop comes.
    std::thread stopper([&] {
        // The count runs for the server's whole life, and the first part of this test already
        // asked for /drip once, so this request is the second.
        server.waitForRequests("/drip", 2);
        stop.request_stop();
    });
    EXPECT_EQ(session.responseBytes(), "");
    // Joined before the server and the stop source, which the thread uses by reference, go out of
    // scope.
    stopper.join();
    EXPECT_EQ(session.lastResult().message, "stopped");
    // The session serves the next request.
    session.setLimits({});
    ASSERT_TRUE(session.open("GET", plain.url("/")));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.responseBytes(), "fine");
}

TEST(HttpSessionTlsTest, CertificatesAreVerified)
{
    TestServer trusted(TestServer::Kind::https);
    trusted.server().Get("/",
        [](const httplib::Request&, httplib::Response& response) { response.set_content("secure", "text/plain"); });
    trusted.start();
    HttpSession session;
    ASSERT_TRUE(session.open("GET", trusted.url("/")));
    ASSERT_TRUE(session.send());
    EXPECT_EQ(session.responseBytes(), "secure");

    TestServer untrusted(TestServer::Kind::untrustedHttps);
    untrusted.server().Get("/",
        [](const httplib::Request&, httplib::Response& response) { response.set_content("secret", "text/plain"); });
    untrusted.start();
    ASSERT_TRUE(session.open("GET", untrusted.url("/")));
    // The handshake fails, so send() fails and none of the answer reaches the caller.
    EXPECT_FALSE(session.send());
    EXPECT_EQ(session.lastResult().curlCode, CURLE_PEER_FAILED_VERIFICATION);
    constexpr auto request = HttpSession::HandleKind::request;
    // Verification cannot be switched off through the general option call, while a harmless
    // numeric option such as the redirect limit below is accepted.
    EXPECT_FALSE(session.setOption(request, CURLOPT_SSL_VERIFYPEER, 0L));
    // libcurl would take the value of this option as a pointer, so a number must be refused before
    // it gets there.
    EXPECT_FALSE(session.setOption(request, CURLOPT_URL, 1L)); // not a numeric option
    EXPECT_TRUE(session.setOption(request, CURLOPT_MAXREDIRS, 3L));
    EXPECT_TRUE(session.responseBytes().empty());
}

} // namespace
