#pragma once

// What the benchmarks share: a stopwatch and servers that take connections as real ones do.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

// The seconds `work` takes.
template<typename Work>
double wallSeconds(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// cpp-httplib listens with a backlog of 5: when a client opens more connections at once (the
// segment prefetcher opens several), the kernel drops the surplus and the client tries again a
// second later. A real server takes more; so does the benchmark's, once this has widened the
// backlog of the socket listening on `port`.
inline void widenListenBacklog(int port)
{
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in address {};
        socklen_t addressLength = sizeof address;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0
            && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0
            && ntohs(address.sin_port) == port)
            ::listen(fd, SOMAXCONN);
    }
}
