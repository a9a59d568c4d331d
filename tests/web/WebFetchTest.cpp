/*
 * Runs webFetch() and downloadFile() against servers on the loopback address and checks both what
 * reaches the server and what comes back. A WebFetchRequest carries the input and takes the
 * results: the fetch fills in the status, response headers, returned cookies and error, and
 * rewrites the caller's cookies and extra headers. Most tests therefore use a new request for each
 * fetch. Handlers run on server threads, so a test looks at what they recorded after the fetch has
 * returned.
 */
#include "web/WebFetch.h"

#include "support/AtomicFile.h"
#include "web/CurlHandles.h"
#include "web/FileDownload.h"
#include "web/HostileServer.h"
#include "web/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

using namespace mirevan::web;
using mirevan::support::readWholeFile;

// Googletest builds the fixture anew for each test, so each has its own server, on its own port.
class WebFetchTest : public testing::Test
{
protected:
    void SetUp() override
    {
        auto& http = server.server();
        // Echoes method, headers and body.
        const auto echo = [](const httplib::Request& request, httplib::Response& response) {
            // headerDump() ends each header with a newline, so the one added here makes a blank
            // line before the body, and the body can be checked with ends_with("\nx=1").
            response.set_content(request.method + "\n" + headerDump(request) + "\n" + request.body, "text/plain");
        };
        http.Get("/echo", echo);
        http.Post("/echo", echo);
        http.Put("/echo", echo);
        http.Delete("/echo", echo);
        http.Options("/echo", echo);
        http.Get("/cookies", [](const httplib::Request&, httplib::Response& response) {
            // Two separate Set-Cookie lines go out: one gives b a new value, the other deletes c.
            response.set_header("Set-Cookie", "b=9; path=/");
            response.headers.emplace("Set-Cookie", "c=deleted; Max-Age=0");
            response.set_content("ok", "text/plain");
        });
        http.Get(
            "/redirect", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/echo"); });
        http.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
            // Longer than the one-second time-out in TimeOutsPerPhase, yet short enough for the
            // patient requests there to wait out.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            response.set_content("late", "text/plain");
        });
        http.Get("/binary", [](const httplib::Request&, httplib::Response& response) {
            // The length is given because a string made from the bare literal would end at the
            // zero byte.
            response.set_content(std::string("a\0b", 3), "application/octet-stream");
        });
        server.start();
    }

    // Keeps the answer in body as well, so that a test can look into it after the call. The
    // request is not const because webFetch() writes its results into it.
    std::string fetch(WebFetchRequest& request)
    {
        body = webFetch(request);
        return body;
    }

    TestServer server;
    std::string body;
};

TEST_F(WebFetchTest, WhatTheProgramsCallersSend)
{
    WebFetchRequest request;
    request.url = server.url("/echo");
    request.cookies = "ko_token=abc; uid=7";
    fetch(request);
    EXPECT_EQ(request.status, 200);
    // The whole dump is compared, so one header more or less fails the test. The dump is sorted by
    // name and says nothing about the order of sending. With no Referer from the caller, the
    // request's own URL is sent.
    EXPECT_EQ(body,
        "GET\n"
        "Accept: */*\n"
        "Accept-Language: zh-cn\n"
        "Cookie: ko_token=abc; uid=7\n"
        "Host: 127.0.0.1:"
            + std::to_string(server.port())
            + "\n"
              "Referer: "
            + request.url
            + "\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\n\n");
    // The completed headers come back in the order they were put together, with no line end after
    // the last. Cookie and Host are not among them.
    EXPECT_EQ(request.extraHeaders,
        "Accept: */*\r\nReferer: " + request.url
            + "\r\nAccept-Language: zh-cn\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");
    EXPECT_NE(request.responseHeaders.find("Content-Type: text/plain\r\n"), std::string::npos);
    // The status line is left out of responseHeaders; the code is in status alone.
    EXPECT_EQ(request.responseHeaders.find("HTTP/1.1"), std::string::npos);
}

struct MethodCase
{
    // The number given to httpMethod(), not an HttpMethod value.
    int method;
    const char* sent;
    bool formContentType;
};

class WebFetchMethodTest : public WebFetchTest, public testing::WithParamInterface<MethodCase>
{ };

TEST_P(WebFetchMethodTest, MethodIndexes)
{
    WebFetchRequest request;
    request.url = server.url("/echo");
    request.method = httpMethod(GetParam().method);
    request.body = "x=1";
    fetch(request);
    EXPECT_EQ(request.status, 200);
    EXPECT_TRUE(body.starts_with(std::string(GetParam().sent) + "\n")) << body;
    // Both sides are booleans: the form content type must be there exactly when the case says so.
    EXPECT_EQ(
        body.find("Content-Type: application/x-www-form-urlencoded") != std::string::npos, GetParam().formContentType)
        << body;
    // The body goes with every method (the test server reads none for GET).
    EXPECT_NE(body.find("Content-Length: 3\n"), std::string::npos) << body;
    if (std::string(GetParam().sent) != "GET") {
        EXPECT_TRUE(body.ends_with("\nx=1")) << body;
    }
}

// Only POST is expected to get the form content type by itself. The indexes 9 and -3 stand for no
// method of their own and go out as GET.
INSTANTIATE_TEST_SUITE_P(Cases, WebFetchMethodTest,
    testing::Values(MethodCase {0, "GET", false}, MethodCase {1, "POST", true}, MethodCase {3, "PUT", false},
        MethodCase {5, "DELETE", false}, MethodCase {9, "GET", false}, MethodCase {-3, "GET", false}));

TEST_F(WebFetchTest, CallersHeadersWinAndAreNormalised)
{
    WebFetchRequest request;
    request.url = server.url("/echo");
    // Each line tries one rule: a default replaced, a name put into the usual case, a keep-alive
    // line dropped when it has company, and a line without a colon dropped.
    request.extraHeaders = "user-agent: X\r\nx-requested-with: XMLHttpRequest\r\nConnection: keep-alive\r\nNoColon";
    fetch(request);
    EXPECT_NE(body.find("User-Agent: X\n"), std::string::npos) << body;
    // MSIE is part of the default User-Agent, so this shows that the caller's line took its place
    // and was not sent beside it.
    EXPECT_EQ(body.find("MSIE"), std::string::npos) << body;
    EXPECT_NE(body.find("X-Requested-With: XMLHttpRequest\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("Connection: keep-alive"), std::string::npos) << body;
    // The caller's lines come first and in their own order; completed ones follow.
    EXPECT_TRUE(request.extraHeaders.starts_with("User-Agent: X\r\nX-Requested-With: XMLHttpRequest\r\n"))
        << request.extraHeaders;
    EXPECT_EQ(request.extraHeaders.find("NoColon"), std::string::npos);

    // Alone, the keep-alive line is sent; without completion nothing else is added.
    WebFetchRequest single;
    single.url = server.url("/echo");
    single.extraHeaders = "connection: keep-alive";
    single.completeHeaders = false;
    single.normalizeHeaderCase = false;
    fetch(single);
    // The name arrives in lower case because normalizeHeaderCase is off.
    EXPECT_NE(body.find("connection: keep-alive\n"), std::string::npos) << body;
    // libcurl sends an Accept line of its own by default, so that must be held back too. The
    // search would also find Accept-Language.
    EXPECT_EQ(body.find("Accept"), std::string::npos) << body;
    EXPECT_EQ(body.find("User-Agent"), std::string::npos) << body;
}

TEST_F(WebFetchTest, CookiesAreMergedIntoTheCallersText)
{
    WebFetchRequest request;
    request.url = server.url("/cookies");
    request.cookies = "Cookie: a=1; b=2; c=3";
    fetch(request);
    EXPECT_EQ(request.status, 200);
    // The "Cookie:" prefix is dropped, then the server's cookies go first and the caller's
    // remaining ones after them: b=9 replaces b=2, c is deleted, and a=1 stays.
    EXPECT_EQ(request.cookies, "b=9; a=1");
    EXPECT_EQ(request.returnedCookies, "b=9; a=1");

    WebFetchRequest unmerged;
    unmerged.url = server.url("/cookies");
    unmerged.cookies = "a=1";
    unmerged.mergeCookies = false;
    fetch(unmerged);
    // Without merging, returnedCookies holds just what the server set, the deleted c included, and
    // the caller's own text is left alone.
    EXPECT_EQ(unmerged.returnedCookies, "b=9; c=deleted");
    EXPECT_EQ(unmerged.cookies, "a=1");

    // No cookie set: the caller's text comes back normalised.
    WebFetchRequest plain;
    plain.url = server.url("/echo");
    plain.cookies = "x = 1; gone=deleted";
    fetch(plain);
    // The caller's text is sent as it was written. Only what comes back is tidied: the spaces
    // around the equals sign go, and so does a cookie whose value is "deleted".
    EXPECT_NE(body.find("Cookie: x = 1; gone=deleted\n"), std::string::npos) << body;
    EXPECT_EQ(plain.cookies, "x=1");
    EXPECT_EQ(plain.returnedCookies, "x=1");
}

TEST_F(WebFetchTest, RedirectsFollowedUnlessSwitchedOff)
{
    WebFetchRequest followed;
    followed.url = server.url("/redirect");
    fetch(followed);
    EXPECT_EQ(followed.status, 200);
    // The echo handler's answer starts with the method, so this shows that the redirect was
    // followed, and with a GET.
    EXPECT_TRUE(body.starts_with("GET\n"));

    WebFetchRequest stopped;
    stopped.url = server.url("/redirect");
    stopped.noRedirect = true;
    fetch(stopped);
    // With noRedirect the redirect itself is the result, and its Location is there for the caller
    // to read.
    EXPECT_EQ(stopped.status, 302);
    EXPECT_NE(stopped.responseHeaders.find("Location: /echo\r\n"), std::string::npos);
}

TEST_F(WebFetchTest, TimeOutsPerPhase)
{
    WebFetchRequest impatient;
    impatient.url = server.url("/slow");
    impatient.timeoutSeconds = 1;
    // The same name twice: the first value is kept, as the checks below show.
    impatient.cookies = "a=1; a=2";
    EXPECT_EQ(fetch(impatient), "");
    EXPECT_EQ(impatient.status, 0);
    EXPECT_EQ(impatient.responseHeaders, "");
    EXPECT_EQ(impatient.returnedCookies, "a=1"); // still merged: normalised
    EXPECT_EQ(impatient.cookies, "a=1");

    // None of these values may cut off the answer that takes 2.5 seconds.
    for (const int seconds : {0, -2, -1}) {
        WebFetchRequest patient;
        patient.url = server.url("/slow");
        patient.timeoutSeconds = seconds;
        EXPECT_EQ(fetch(patient), "late") << seconds;
    }
}

TEST_F(WebFetchTest, FailuresGiveEmptyResults)
{
    // A port nobody listens on: the server's, after it has stopped.
    std::string url;
    {
        TestServer gone;
        gone.start();
        url = gone.url("/");
    }
    WebFetchRequest refused;
    refused.url = url;
    EXPECT_EQ(fetch(refused), "");
    // 0 means that no response came, which no HTTP status can be mistaken for.
    EXPECT_EQ(refused.status, 0);
    // The reason comes along for the caller to show or log.
    EXPECT_EQ(refused.result.curlCode, CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(refused.result.message.empty());

    WebFetchRequest other;
    // A file that exists on the system, so the empty result comes from refusing the scheme and not
    // from a missing file.
    other.url = "file:///etc/passwd"; // only HTTP and HTTPS
    EXPECT_EQ(fetch(other), "");
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.result.curlCode, CURLE_UNSUPPORTED_PROTOCOL);

    WebFetchRequest answered;
    answered.url = server.url("/echo");
    fetch(answered);
    EXPECT_TRUE(answered.result.ok());
}

TEST_F(WebFetchTest, BodyBytesAndReusedHandle)
{
    // Both requests use this one handle, so nothing set for the GET may spill over into the POST
    // after it. It is declared first in order to outlive the requests that point to it.
    CurlEasy handle;
    WebFetchRequest request;
    request.url = server.url("/binary");
    request.requestObject = &handle;
    EXPECT_EQ(fetch(request), std::string("a\0b", 3));

    WebFetchRequest upload;
    upload.url = server.url("/echo");
    upload.method = HttpMethod::post;
    upload.body = "ignored";
    // When both are set, bodyBytes is sent and body is not. The zero byte in the middle shows that
    // the length is carried along.
    upload.bodyBytes = std::string("\x01\0\x02", 3);
    upload.requestObject = &handle;
    fetch(upload);
    // Four bytes: the newline before the body and the three bytes sent.
    EXPECT_TRUE(body.ends_with(std::string("\n\x01\0\x02", 4)));
}

TEST_F(WebFetchTest, ProxyGetsBasicCredentials)
{
    RecordingProxy proxy;
    WebFetchRequest request;
    // Names under .invalid never resolve, so the answer can only have come through the proxy.
    request.url = "http://lessons.invalid/list?page=1";
    request.proxy = proxy.address();
    request.proxyUser = "用户";
    // Basic credentials are split at the first colon, so a colon in the password does no harm,
    // while one in the user name would.
    request.proxyPassword = "p:w";
    EXPECT_EQ(fetch(request), "via proxy");
    EXPECT_EQ(proxy.target, "http://lessons.invalid/list?page=1");
    EXPECT_EQ(proxy.authorization, "Basic 55So5oi3OnA6dw==" /* Base64 of the UTF-8 bytes of 用户:p:w */);

    WebFetchRequest anonymous = request;
    anonymous.proxyUser.clear();
    fetch(anonymous);
    // The proxy overwrites this with each request, so the empty text belongs to this fetch and is
    // not left from an earlier one.
    EXPECT_EQ(proxy.authorization, "");

    WebFetchRequest otherMode = request;
    // User and password are still set here; the mode alone keeps the Basic header from being sent.
    otherMode.proxyAuthMode = 2;
    fetch(otherMode);
    EXPECT_EQ(proxy.authorization, "");
}

TEST(WebFetchTlsTest, TrustedCertificateAcceptedUntrustedRefused)
{
    TestServer trusted(TestServer::Kind::https);
    trusted.server().Get("/",
        [](const httplib::Request&, httplib::Response& response) { response.set_content("secure", "text/plain"); });
    trusted.start();
    WebFetchRequest request;
    request.url = trusted.url("/");
    EXPECT_EQ(webFetch(request), "secure");
    EXPECT_EQ(request.status, 200);

    TestServer untrusted(TestServer::Kind::untrustedHttps);
    // Atomic because the handler would set it on the server's thread.
    std::atomic<bool> reached = false;
    untrusted.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
        reached = true;
        response.set_content("secret", "text/plain");
    });
    untrusted.start();
    WebFetchRequest refused;
    refused.url = untrusted.url("/");
    EXPECT_EQ(webFetch(refused), "");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.result.curlCode, CURLE_PEER_FAILED_VERIFICATION);
    // The handshake fails before any request is sent, so the handler never runs.
    EXPECT_FALSE(reached);
}

TEST_F(WebFetchTest, ServerCannotPlantCookiesAndShortBodiesFail)
{
    HostileServer raw([](const HostileServer::Request& request, HostileServer::Connection& connection) {
        if (request.path() == "/short")
            connection.send(HostileServer::head(200, "text/plain", 1000) + std::string(500, 'x'));
        else
            connection.send("HTTP/1.1 200 OK\r\nX-Note: please Set-Cookie: admin=1\r\nSet-Cookie: sid=1\rX-Evil: 1\r\n"
                            "set-cookie: ok=2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    WebFetchRequest request;
    request.url = raw.url("/cookies");
    request.cookies = "a=1";
    EXPECT_EQ(fetch(request), "ok");
    // Only the lower-case set-cookie line counts. The admin cookie is text within the value of
    // X-Note, and the sid line holds a bare carriage return, so neither gets into the caller's
    // cookies.
    EXPECT_EQ(request.cookies, "ok=2; a=1");

    WebFetchRequest shortened;
    shortened.url = raw.url("/short");
    // 500 of the 1000 announced bytes arrive; the part that came is not passed off as an answer.
    EXPECT_EQ(fetch(shortened), "");
    EXPECT_EQ(shortened.result.curlCode, CURLE_PARTIAL_FILE);
}

TEST(WebFetchLimitsTest, TotalTimeBodySizeAndStopEndARequest)
{
    HostileServer server(hostileBodies());
    WebFetchRequest drip;
    drip.url = server.url("/drip");
    // Bounds the request as a whole. Running into it is reported as a curl time-out, with neither
    // a status nor a partial body.
    drip.limits.total = std::chrono::seconds(1);
    EXPECT_EQ(webFetch(drip), "");
    EXPECT_EQ(drip.status, 0);
    EXPECT_EQ(drip.result.curlCode, CURLE_OPERATION_TIMEDOUT);

    for (const char* path : {"/endless", "/announced"}) {
        SCOPED_TRACE(path);
        WebFetchRequest large;
        large.url = server.url(path);
        // 1 << 20 is 1048576, the number in the message below. Both paths must end in the same
        // error and the same words.
        large.limits.bodyBytes = 1 << 20;
        EXPECT_EQ(webFetch(large), "");
        EXPECT_EQ(large.result.curlCode, CURLE_FILESIZE_EXCEEDED);
        EXPECT_EQ(large.result.message, "the answer is larger than 1048576 bytes");
    }

    // Nothing but the stop ends this one.
    std::stop_source stop;
    WebFetchRequest stopped;
    stopped.url = server.url("/drip");
    stopped.timeoutSeconds = -1;
    stopped.limits.stop = stop.get_token();
    // webFetch() blocks until it is stopped, so it runs on a thread of its own; the results are
    // read only after the join.
    std::thread fetching([&] { webFetch(stopped); });
    // The timed fetch above was the first request for /drip, so the second is this one, and the
    // stop comes once it has reached the server.
    ASSERT_TRUE(server.waitForRequests("/drip", 2));
    stop.request_stop();
    fetching.join();
    EXPECT_EQ(stopped.result.curlCode, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(stopped.result.message, "stopped");
}

// The handlers write to the fixture's members from the server's threads, and the tests read them
// once downloadFile() has returned.
class FileDownloadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // text/plain would be compressed for a client that asked for it: this one does not.
        server.server().Get("/file", [this](const httplib::Request& request, httplib::Response& response) {
            userAgent = request.get_header_value("User-Agent");
            acceptEncoding = request.get_header_value("Accept-Encoding");
            response.set_content(content, "text/plain");
        });
        server.server().Get("/loop", [this](const httplib::Request&, httplib::Response& response) {
            ++redirects;
            response.set_redirect("/loop");
        });
        server.server().Get("/unannounced", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                // Each call sends the whole content as another chunk. A chunked answer has no
                // Content-Length, so the client cannot tell the size beforehand.
                sink.write(content.data(), content.size());
                return true; // for ever, unless the client goes
            });
        });
        server.server().Get("/gzip", [](const httplib::Request&, httplib::Response& response) {
            // 4 MB of zeros, compressed, whatever the client asked for.
            std::string compressed;
            // Zeros compress so well that the result is far below the 100000 bytes the test
            // allows.
            if (std::FILE* gzip = ::popen("head -c 4000000 /dev/zero | gzip -c", "r")) {
                char buffer[4096];
                for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, gzip)) > 0;)
                    compressed.append(buffer, count);
                ::pclose(gzip);
            }
            response.set_header("Content-Encoding", "gzip");
            response.set_content(compressed, "application/octet-stream");
        });
        server.start();
    }
    std::uintmax_t sizeOf(const std::string& name) const { return std::filesystem::file_size(directory.file(name)); }

    // 200003 bytes; the different ending shows a file that was cut short. Declared before server
    // and so destroyed after it, because the handlers read it until the server's thread has ended.
    const std::string content = std::string(200000, 'm') + "end";
    TestServer server;
    TemporaryDirectory directory;
    std::string userAgent;
    std::string acceptEncoding;
    std::atomic<int> redirects = 0;
};

TEST_F(FileDownloadTest, WholeBodyIntoTheFile)
{
    const WebResult result = downloadFile(server.url("/file"), directory.file("file"));
    EXPECT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(readWholeFile(directory.file("file")), content);
    EXPECT_EQ(userAgent, "Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)");
    // get_header_value() gives an empty text for a header that is absent.
    EXPECT_EQ(acceptEncoding, "");
}

TEST_F(FileDownloadTest, NoMoreThanExpected)
{
    // Announced beyond the bound: nothing of the body is taken.
    WebResult result = downloadFile(server.url("/file"), directory.file("announced"), {}, 1000);
    EXPECT_EQ(result.curlCode, CURLE_FILESIZE_EXCEEDED);
    // The file is there though empty: file_size() would throw if it did not exist.
    EXPECT_EQ(sizeOf("announced"), 0u);
    // Sent beyond it without an announcement: it stops there.
    result = downloadFile(server.url("/unannounced"), directory.file("unannounced"), {}, 500000);
    // With 200003 bytes a chunk, two make 400006 and the third crosses the bound of 500000.
    EXPECT_EQ(result.curlCode, CURLE_FILESIZE_EXCEEDED);
    EXPECT_LE(sizeOf("unannounced"), 500000u);
    // A compressed body is written as it came, never unpacked.
    result = downloadFile(server.url("/gzip"), directory.file("gzip"), {}, 1000000);
    // Unpacked, the body would be 4000000 bytes and break the bound of 1000000, so the bound
    // applies to the bytes as they come.
    EXPECT_TRUE(result.ok()) << result.message;
    EXPECT_LT(sizeOf("gzip"), 100000u);
    // At most 10 redirects.
    result = downloadFile(server.url("/loop"), directory.file("loop"));
    EXPECT_EQ(result.curlCode, CURLE_TOO_MANY_REDIRECTS);
    // The first request and the 10 redirects followed make 11; the eleventh redirect is the one
    // refused.
    EXPECT_EQ(redirects.load(), 11);
}

TEST_F(FileDownloadTest, FailuresSayWhy)
{
    const std::string target = directory.file("part");
    int calls = 0;
    const WebResult cancelled = downloadFile(server.url("/file"), target, [&](std::uint64_t, std::uint64_t) {
        ++calls;
        // Returning false cancels the download, which is reported as an abort and not as a network
        // failure.
        return false;
    });
    EXPECT_EQ(cancelled.curlCode, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_GE(calls, 1);
    // Nothing is expected to listen on port 1, so the connection is refused.
    EXPECT_EQ(downloadFile("http://127.0.0.1:1/none", target).curlCode, CURLE_COULDNT_CONNECT);
    const WebResult unwritable = downloadFile(server.url("/file"), directory.path() + "/no/such/dir/file");
    // The directory does not exist, so the file cannot be opened. That counts as a write error,
    // and the message names the path.
    EXPECT_EQ(unwritable.curlCode, CURLE_WRITE_ERROR);
    EXPECT_NE(unwritable.message.find("/no/such/dir/file"), std::string::npos) << unwritable.message;
}

} // namespace
