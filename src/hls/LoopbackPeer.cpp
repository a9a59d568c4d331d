#include "hls/LoopbackPeer.h"

#include "support/FileDescriptor.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace mirevan::hls {

namespace {

// Asks the kernel for the one socket (sock_diag over netlink, as ss does): the client's, from
// 127.0.0.1:`clientPort` to 127.0.0.1:`serverPort`, in `family` (IPv6 holds it mapped).
std::optional<uid_t> askKernel(int family, int serverPort, int clientPort)
{
    const support::FileDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0)
        return std::nullopt;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = htons(static_cast<uint16_t>(clientPort));
    id.idiag_dport = htons(static_cast<uint16_t>(serverPort));
    if (family == AF_INET) {
        id.idiag_src[0] = id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    } else {
        id.idiag_src[2] = id.idiag_dst[2] = htonl(0xffff);
        id.idiag_src[3] = id.idiag_dst[3] = htonl(INADDR_LOOPBACK);
    }
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char answer[8192];
    const ssize_t length = ::recv(netlink.get(), answer, sizeof answer, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    // An error reply: none such.
    if (length < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY
        || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = reinterpret_cast<const inet_diag_msg*>(answer + NLMSG_HDRLEN);
    return static_cast<uid_t>(found->idiag_uid);
}

// The port of an address as /proc/net/tcp writes it: hexadecimal address, ':', hexadecimal port.
int portOf(const char* address)
{
    const char* colon = std::strrchr(address, ':');
    unsigned port = 0;
    return colon != nullptr && std::sscanf(colon + 1, "%x", &port) == 1 ? static_cast<int>(port) : -1;
}

// The same from the system's socket tables, where the kernel does not answer sock_diag: slower,
// since every socket is listed.
std::optional<uid_t> searchTables(int serverPort, int clientPort)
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

} // namespace

std::optional<uid_t> loopbackPeerUser(int serverPort, int clientPort)
{
    for (const int family : {AF_INET, AF_INET6}) {
        if (const auto user = askKernel(family, serverPort, clientPort))
            return user;
    }
    return searchTables(serverPort, clientPort);
}

bool canTellLoopbackPeers(int serverPort)
{
    // A connection of our own: the listening socket takes it into its backlog, and whoever
    // accepts it later reads its end at once.
    const support::FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(serverPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (client.get() < 0 || ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    return loopbackPeerUser(serverPort, ntohs(address.sin_port)) == ::geteuid();
}

} // namespace mirevan::hls
