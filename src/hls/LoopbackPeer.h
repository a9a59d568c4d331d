#pragma once

#include <sys/types.h>

#include <optional>

namespace mirevan::hls {

// The user who owns the client end of a TCP connection over the loopback interface to this
// host's `serverPort` from `clientPort`, as the system lists its sockets (/proc/net/tcp and
// tcp6); nullopt when it lists none such.
std::optional<uid_t> loopbackPeerUser(int serverPort, int clientPort);

// Whether the system tells this process's own user for a connection to `serverPort`, a port of
// 127.0.0.1 that listens: where it does not (a strict sandbox), no peer can be checked.
bool canTellLoopbackPeers(int serverPort);

} // namespace mirevan::hls
