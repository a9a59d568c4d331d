#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// An HTTP proxy on 127.0.0.1 that knows every name as 127.0.0.1, so that a server named
// "cdn.lesson.test" is reached through it alone: CONNECT is a tunnel (https through the proxy),
// an absolute-form request is passed on, each counted by the host and port it named. Every
// connection carries one request.
class TunnelProxy
{
public:
    TunnelProxy()
    {
        listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {
            .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        socklen_t length = sizeof address;
        if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listening_, SOMAXCONN) != 0
            || ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { accept(); });
    }
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;
    ~TunnelProxy()
    {
        ::eventfd_write(stop_, 1);
        if (accepting_.joinable())
            accepting_.join();
        // No connection is added any more, as the accepting thread has ended. The list is swapped
        // out and joined without the lock, because a connection thread takes mutex_ in serve() to
        // count its request and joining it under the lock could wait for ever.
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (std::thread& connection : connections)
            connection.join();
        ::close(listening_);
        ::close(stop_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The requests that named `authority` ("cdn.lesson.test:443").
    int requestsFor(const std::string& authority)
    {
        std::lock_guard lock(mutex_);
        // A name nobody asked for gets an entry of 0 here, which is why the method is not const.
        return asked_[authority];
    }

private:
    void accept()
    {
        for (;;) {
            pollfd waits[] {{listening_, POLLIN, 0}, {stop_, POLLIN, 0}};
            // stop_ is written once and never read, so it stays readable and the one write wakes
            // every thread that polls it.
            if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0)
                return;
            const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    void serve(int client)
    {
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!readable(client))
                return;
            const ssize_t read = ::read(client, buffer, sizeof buffer);
            if (read <= 0)
                return;
            head.append(buffer, static_cast<size_t>(read));
        }
        // "CONNECT host:port HTTP/1.1" or "GET http://host:port/path HTTP/1.1"
        const size_t methodEnd = head.find(' ');
        // For "CONNECT cdn.lesson.test:443 HTTP/1.1" methodEnd is 7 and targetEnd 27, which leaves
        // the 19 characters between them as the target.
        const size_t targetEnd = head.find(' ', methodEnd + 1);
        const std::string method = head.substr(0, methodEnd);
        std::string target = head.substr(methodEnd + 1, targetEnd - methodEnd - 1);
        const bool tunnel = method == "CONNECT";
        if (!tunnel) {
            if (!target.starts_with("http://"))
                return;
            target.erase(0, 7);
        }
        const size_t pathAt = tunnel ? target.size() : target.find('/');
        const std::string authority = target.substr(0, pathAt);
        {
            std::lock_guard lock(mutex_);
            // Counted before the connection is tried, so a request answered with 502 counts too.
            ++asked_[authority];
        }
        const size_t colon = authority.rfind(':');
        // Only the port is taken from the authority; the host name is never looked up. Without a
        // port it is 443 for a tunnel and 80 otherwise.
        const int port = colon == std::string::npos ? (tunnel ? 443 : 80) : std::stoi(authority.substr(colon + 1));
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {.sin_family = AF_INET,
            .sin_port = htons(static_cast<std::uint16_t>(port)),
            .sin_addr = {htonl(INADDR_LOOPBACK)},
            .sin_zero = {}};
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            ::close(server);
            return;
        }
        if (tunnel) {
            sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
            head.erase(0, head.find("\r\n\r\n") + 4); // what the client sent on already
        } else {
            // In origin form, one request: the server closes once it has answered.
            head.replace(methodEnd + 1, targetEnd - methodEnd - 1, target.substr(pathAt));
            head.insert(head.find("\r\n") + 2, "Connection: close\r\n");
        }
        // After a CONNECT the head is often empty by now; sendAll() then returns true at once and
        // the relay starts.
        if (sendAll(server, head))
            relay(client, server);
        ::close(server);
    }

    // Passes bytes both ways until either side ends or the proxy stops.
    void relay(int client, int server)
    {
        char buffer[65536];
        for (;;) {
            pollfd waits[] {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(waits, 3, -1) < 0 || waits[2].revents != 0)
                return;
            // The pairs are indexes into waits: client to server, then server to client.
            for (const auto& [from, to] : {std::pair {0, 1}, std::pair {1, 0}}) {
                // poll() reports a hang-up or an error unasked, so any event leads to the read,
                // whose result of 0 or less ends the relay.
                if (waits[from].revents == 0)
                    continue;
                const ssize_t read = ::read(waits[from].fd, buffer, sizeof buffer);
                if (read <= 0 || !sendAll(waits[to].fd, std::string_view(buffer, static_cast<size_t>(read))))
                    return;
            }
        }
    }

    // Waits without a time limit until the socket has something to read. False means a stop or a
    // failed poll(), and a stop wins even when data is there too.
    bool readable(int socket) const
    {
        pollfd waits[] {{socket, POLLIN, 0}, {stop_, POLLIN, 0}};
        return ::poll(waits, 2, -1) > 0 && waits[1].revents == 0;
    }

    static bool sendAll(int socket, std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    int listening_ = -1;
    // Made by its initialiser, so it exists before the constructor body starts the thread that
    // polls it.
    int stop_ = ::eventfd(0, EFD_CLOEXEC);
    int port_ = 0;
    std::thread accepting_;
    // Guards connections_ and asked_, which the test's thread, the accepting thread and the
    // connection threads share.
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::map<std::string, int> asked_;
};
