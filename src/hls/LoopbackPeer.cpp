#include "hls/LoopbackPeer.h"

#include <cstdio>
#include <cstring>

namespace mirevan::hls {

namespace {

// The port of an address as /proc/net/tcp writes it: hexadecimal address, ':', hexadecimal port.
int portOf(const char* address)
{
    const char* colon = std::strrchr(address, ':');
    unsigned port = 0;
    return colon != nullptr && std::sscanf(colon + 1, "%x", &port) == 1 ? static_cast<int>(port) : -1;
}

} // namespace

std::optional<uid_t> loopbackPeerUser(int serverPort, int clientPort)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::FILE* sockets = std::fopen(table, "re");
        if (sockets == nullptr)
            continue;
        char line[512];
        std::optional<uid_t> found;
        // The client's socket: local end the client's port, remote end the server's.
        while (!found && std::fgets(line, sizeof line, sockets) != nullptr) {
            char local[64] = {};
            char remote[64] = {};
            unsigned long uid = 0;
            // 127.0.0.1 as the table writes it, also mapped into IPv6.
            if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", local, remote, &uid) == 3
                && portOf(local) == clientPort && portOf(remote) == serverPort
                && std::strstr(remote, "0100007F:") != nullptr)
                found = static_cast<uid_t>(uid);
        }
        std::fclose(sockets);
        if (found)
            return found;
    }
    return std::nullopt;
}

} // namespace mirevan::hls
