#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A server on 127.0.0.1 that serves each connection on a thread of its own, one request each,
// with whatever bytes, pauses and breaks the test scripts for it: the network and the platform
// at their worst, as no proper server library would behave. Every pause ends when the server
// goes, so that no connection outlives it.
class HostileServer
{
public:
    struct Request
    {
        std::string method;
        std::string target; // path and query
        std::string headers; // the header lines as received
        std::string body;

        std::string path() const { return target.substr(0, target.find('?')); }
        // The value of the first header of that name (any case); empty when absent.
        std::string header(std::string_view name) const
        {
            for (size_t at = 0; at < headers.size();) {
                const size_t end = std::min(headers.find("\r\n", at), headers.size());
                const std::string_view line(headers.data() + at, end - at);
                const size_t colon = line.find(':');
                if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                        return std::tolower(a) == std::tolower(b);
                    })) {
                    std::string_view value = line.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ')
                        value.remove_prefix(1);
                    return std::string(value);
                }
                at = end + 2;
            }
            return {};
        }
    };

    class Connection
    {
    public:
        Connection(HostileServer& server, int socket)
            : server_(server)
            , socket_(socket)
        { }
        // False once the peer or the server has gone.
        bool send(std::string_view bytes)
        {
            while (!bytes.empty()) {
                const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0)
                    return false;
                bytes.remove_prefix(static_cast<size_t>(sent));
            }
            return true;
        }
        // False when the server goes meanwhile.
        bool pause(std::chrono::milliseconds length)
        {
            std::unique_lock lock(server_.mutex_);
            return !server_.ending_.wait_for(lock, length, [&] { return server_.stopping_; });
        }
        // Sends `bytes` `piece` bytes at a time with `interval` between pieces; false when the
        // peer or the server goes first.
        bool drip(std::string_view bytes, size_t piece, std::chrono::milliseconds interval)
        {
            for (size_t at = 0; at < bytes.size(); at += piece) {
                if ((at > 0 && !pause(interval)) || !send(bytes.substr(at, piece)))
                    return false;
            }
            return true;
        }
        // Waits until the server goes; a connection that never answers.
        void hang()
        {
            while (pause(std::chrono::seconds(1))) { }
        }

    private:
        HostileServer& server_;
        int socket_;
    };

    using Handler = std::function<void(const Request& request, Connection& connection)>;

    // On `port`, or one of the system's choice; port() is 0 when it cannot be had. `sendBuffer`:
    // the bytes each connection's socket may hold unsent, when given; a small one makes what a
    // handler has sent what the peer took in.
    explicit HostileServer(Handler handler, int port = 0, int sendBuffer = 0)
        : handler_(std::move(handler))
        , sendBuffer_(sendBuffer)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener_, 64) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept(); });
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;
    ~HostileServer()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const int socket : open_)
                ::shutdown(socket, SHUT_RDWR);
        }
        ending_.notify_all();
        ::shutdown(listener_, SHUT_RDWR); // wakes the accept()
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread& connection : connections_)
            connection.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
    // How many requests for `path` (without its query) have come in so far.
    int requests(const std::string& path) const
    {
        std::lock_guard lock(mutex_);
        const auto found = counts_.find(path);
        return found == counts_.end() ? 0 : found->second;
    }
    // Waits until `count` requests for `path` have come in; false after a minute without.
    bool waitForRequests(const std::string& path, int count = 1) const
    {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::minutes(1), [&] {
            const auto found = counts_.find(path);
            return found != counts_.end() && found->second >= count;
        });
    }

    // A response head that closes the connection after its body; `length` 0: none given.
    static std::string head(int status, std::string_view type, size_t length = 0, std::string_view more = {})
    {
        std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + std::string(type)
            + "\r\nConnection: close\r\n";
        if (length > 0)
            text += "Content-Length: " + std::to_string(length) + "\r\n";
        return text + std::string(more) + "\r\n";
    }

private:
    void accept()
    {
        for (;;) {
            const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                return;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(socket);
                return;
            }
            if (sendBuffer_ > 0)
                ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer_, sizeof sendBuffer_);
            open_.insert(socket);
            connections_.emplace_back([this, socket] { serve(socket); });
        }
    }

    void serve(int socket)
    {
        std::optional<Request> request = read(socket);
        if (request) {
            {
                std::lock_guard lock(mutex_);
                ++counts_[request->path()];
            }
            arrived_.notify_all();
            Connection connection(*this, socket);
            handler_(*request, connection);
        }
        std::lock_guard lock(mutex_);
        open_.erase(socket);
        ::close(socket);
    }

    static std::optional<Request> read(int socket)
    {
        std::string bytes;
        char buffer[4096];
        size_t end = std::string::npos;
        while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
            if (count <= 0)
                return std::nullopt;
            bytes.append(buffer, static_cast<size_t>(count));
        }
        Request request;
        const size_t lineEnd = bytes.find("\r\n");
        const std::string line = bytes.substr(0, lineEnd);
        const size_t space = line.find(' ');
        request.method = line.substr(0, space);
        request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
        request.headers = bytes.substr(lineEnd + 2, end - lineEnd);
        request.body = bytes.substr(end + 4);
        const std::string length = request.header("Content-Length");
        const size_t wanted = length.empty() ? 0 : std::stoul(length);
        while (request.body.size() < wanted) {
            const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
            if (count <= 0)
                return std::nullopt;
            request.body.append(buffer, static_cast<size_t>(count));
        }
        return request;
    }

    Handler handler_;
    int sendBuffer_ = 0;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::condition_variable ending_;
    bool stopping_ = false;
    std::set<int> open_;
    std::vector<std::thread> connections_;
    std::map<std::string, int> counts_;
};

// An answer that trickles in for ever, no length announced: ten bytes at a time ten times a
// second, fast enough for every stall rule, too slow to reach any size limit.
inline void dripForever(HostileServer::Connection& connection, std::string_view type = "application/json")
{
    using namespace std::chrono_literals;
    if (connection.send(HostileServer::head(200, type)))
        connection.drip(std::string(1 << 20, ' '), 10, 100ms);
}

// Bodies no request should take: /drip trickles in for ever (dripForever); /endless sends without
// end and without a length; /announced announces a gibibyte and sends nothing.
inline HostileServer::Handler hostileBodies()
{
    return [](const HostileServer::Request& request, HostileServer::Connection& connection) {
        if (request.path() == "/drip") {
            dripForever(connection);
        } else if (request.path() == "/endless") {
            if (connection.send(HostileServer::head(200, "application/json")))
                while (connection.send(std::string(64 * 1024, ' '))) { }
        } else if (request.path() == "/announced") {
            if (connection.send(HostileServer::head(200, "application/json", 1 << 30)))
                connection.hang();
        }
    };
}
