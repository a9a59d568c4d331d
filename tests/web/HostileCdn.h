#pragma once

#include "web/HostileServer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// A segment's bytes as CDNs at their worst answer a request for them, with an ETag per version;
// `hit`: which request of the segment this is. "short": a range not from the start is a 206 with
// its range but half its body and no length, then a close. "version": the segment changes after
// its first request (another ETag, bytes that are no media), and a range whose If-Range names
// the first gets the whole new one. "fromzero": every range answered from the start ("206 bytes
// 0-N/N"). "nocr": 206 without Content-Range. Any other kind answers as asked. The body goes
// `piece` bytes every `interval`; what of it was sent.
inline std::uint64_t answerAsCdn(std::string_view kind, std::string bytes, const std::string& name, int hit,
    const HostileServer::Request& request, HostileServer::Connection& connection, size_t piece,
    std::chrono::milliseconds interval)
{
    const int version = kind == "version" && hit > 1 ? 1 : 0;
    if (version == 1) {
        for (char& byte : bytes)
            byte = static_cast<char>(byte ^ 0x5a);
    }
    const std::string etag = "\"" + name + "-v" + std::to_string(version) + "\"";
    const std::string range = request.header("Range");
    const std::string ifRange = request.header("If-Range");
    const std::string total = std::to_string(bytes.size());
    size_t from = 0;
    size_t to = bytes.size();
    if (range.starts_with("bytes=")) {
        from = std::stoul(range.substr(6));
        const std::string last = range.substr(range.find('-') + 1);
        to = last.empty() ? bytes.size() : std::min(bytes.size(), std::stoul(last) + 1);
    }
    std::string head;
    if (range.empty() || (!ifRange.empty() && ifRange != etag)) {
        from = 0;
        to = bytes.size();
        head = HostileServer::head(200, "video/mp2t", bytes.size(), "ETag: " + etag + "\r\n");
    } else if (kind == "fromzero" || kind == "nocr") {
        from = 0;
        to = bytes.size();
        head = HostileServer::head(206, "video/mp2t", bytes.size(),
            "ETag: " + etag + "\r\n"
                + (kind == "nocr" ? std::string()
                                  : "Content-Range: bytes 0-" + std::to_string(to - 1) + "/" + total + "\r\n"));
    } else {
        const bool shortened = kind == "short" && from > 0;
        head = HostileServer::head(206, "video/mp2t", shortened ? 0 : to - from,
            "Accept-Ranges: bytes\r\nETag: " + etag + "\r\nContent-Range: bytes " + std::to_string(from) + "-"
                + std::to_string(to - 1) + "/" + total + "\r\n");
        if (shortened)
            to = from + (to - from) / 2;
    }
    std::uint64_t sent = 0;
    if (!connection.send(head))
        return sent;
    for (size_t at = from; at < to; at += piece) {
        if ((at > from && !connection.pause(interval))
            || !connection.send(std::string_view(bytes).substr(at, std::min(piece, to - at))))
            break;
        sent += std::min(piece, to - at);
    }
    return sent;
}
