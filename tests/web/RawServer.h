/*
 * Hands out canned bytes over a plain TCP socket, one connection at a time. The constructor binds
 * and listens, then starts a thread that accepts a connection, reads to the end of the headers,
 * passes that text to the callback and writes back what it returns. The callback runs on that
 * thread, so whatever it shares with the test must allow for that.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// A server on 127.0.0.1 that answers each request with the bytes a test gives, as they are, and
// then closes the connection: for responses that no proper server library would send.
class RawServer
{
public:
    // `respond` gets the request's header block and gives the whole response.
    explicit RawServer(std::function<std::string(const std::string& request)> respond)
        : respond_(std::move(respond))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        // sin_port stays 0 from the empty initialiser, so bind() picks a free port and
        // getsockname() tells which.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    ~RawServer()
    {
        // Wakes the accept() the thread waits in.
        ::shutdown(listener_, SHUT_RDWR);
        // Joinable only if the constructor got past bind, listen and getsockname.
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int requests() const { return requests_; }

private:
    void serve()
    {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t count = ::read(connection, buffer, sizeof buffer);
                if (count <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(count));
            }
            // Counted before the callback runs, so the count includes the request being answered.
            ++requests_;
            const std::string response = respond_(request);
            for (size_t sent = 0; sent < response.size();) {
                // send() may take only part of a long response; MSG_NOSIGNAL makes a client that
                // has gone an error here instead of a SIGPIPE.
                const ssize_t count = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (count <= 0)
                    break;
                sent += static_cast<size_t>(count);
            }
            ::close(connection);
        }
    }

    std::function<std::string(const std::string&)> respond_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> requests_ = 0;
};
