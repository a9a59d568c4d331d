#pragma once

#include "TemporaryDirectory.h"
#include "web/CurlHandles.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

// Certificates made for the test run with the openssl tool: a CA that the client is told to
// trust, a server certificate it signed for 127.0.0.1 (and for localhost and cdn.lesson.test,
// names a test's proxy may serve it by), and a self-signed one nobody trusts.
class TestCertificates
{
public:
    static const TestCertificates& get()
    {
        static const TestCertificates certificates;
        return certificates;
    }
    std::string file(const char* name) const { return directory_.file(name); }

private:
    TestCertificates()
    {
        const std::string script = "cd '" + directory_.path()
            + "' && "
              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
              "-subj '/CN=Mirevan Test CA' -keyout ca.key -out ca.pem && "
              "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' "
              "-keyout server.key -out server.csr && "
              "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:cdn.lesson.test\\n' > server.ext && "
              "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
              "-extfile server.ext -out server.pem && "
              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
              "-subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1' -keyout rogue.key -out rogue.pem";
        if (std::system(("(" + script + ") > /dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("openssl could not make the test certificates");
        mirevan::web::setTestCertificateAuthority(file("ca.pem"));
    }

    TemporaryDirectory directory_;
};

// An HTTP or HTTPS server on 127.0.0.1 at a port of the system's choice, on its own thread.
// Register handlers on server(), then start().
class TestServer
{
public:
    enum class Kind
    {
        http,
        https,
        untrustedHttps,
    };

    explicit TestServer(Kind kind = Kind::http)
        : kind_(kind)
    {
        const auto& certificates = TestCertificates::get();
        if (kind == Kind::https)
            server_ = std::make_unique<httplib::SSLServer>(
                certificates.file("server.pem").c_str(), certificates.file("server.key").c_str());
        else if (kind == Kind::untrustedHttps)
            server_ = std::make_unique<httplib::SSLServer>(
                certificates.file("rogue.pem").c_str(), certificates.file("rogue.key").c_str());
        else
            server_ = std::make_unique<httplib::Server>();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer()
    {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    httplib::Server& server() { return *server_; }

    void start()
    {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop() before the server runs would be lost.
        while (!server_->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const
    {
        return std::string(kind_ == Kind::http ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    Kind kind_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// The request headers as "Name: value" lines, names as the client spelt them, sorted by name.
inline std::string headerDump(const httplib::Request& request)
{
    std::string dump;
    for (const auto& [name, value] : request.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue;
        dump += name + ": " + value + "\n";
    }
    return dump;
}

// A test server standing in for an HTTP proxy: it answers every GET and records the request
// target (absolute-form when it comes through a proxy) and the Proxy-Authorization header.
struct RecordingProxy
{
    RecordingProxy()
    {
        server.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            target = request.target;
            authorization = request.get_header_value("Proxy-Authorization");
            response.set_content("via proxy", "text/plain");
        });
        server.start();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }

    TestServer server;
    std::string target;
    std::string authorization;
};
