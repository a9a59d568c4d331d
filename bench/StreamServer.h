#pragma once

// An HLS stream from a folder, served on 127.0.0.1 as a slow origin would serve it: a wait
// before each response and, when given, a cap on the bytes per second of all responses together
// or of each (a CDN that throttles each connection). Ranges are answered (206).
// It notes when each request came and when each answer's last byte went out.

#include "BenchSupport.h"
#include "demo/SendRate.h"
#include "support/AtomicFile.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class StreamServer
{
public:
    using Clock = std::chrono::steady_clock;

    struct Event
    {
        Clock::time_point at;
        std::string path;
        bool sent; // false: the request came; true: the last byte of its answer went
    };

    // `sendBuffer`: the bytes each connection's socket may hold unsent, when given; a small one
    // makes what the server counts as sent what the line carries.
    explicit StreamServer(std::filesystem::path directory, int sendBuffer = 0)
        : directory_(std::move(directory))
    {
        // A thread for every connection a client keeps open: 32 transfers, ffmpeg's own, spares.
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        pieceSize_ = static_cast<size_t>(sendBuffer);
        if (sendBuffer > 0) {
            server_.set_socket_options([sendBuffer](int socket) {
                ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            });
        }
        server_.Get(R"(/([\w.]+))", [this](const httplib::Request& request, httplib::Response& response) {
            note(request.path, false);
            std::this_thread::sleep_for(latency);
            auto bytes = std::make_shared<std::string>(
                mirevan::support::readWholeFile((directory_ / request.matches[1].str()).string()).value_or(""));
            if (bytes->empty()) {
                response.status = 404;
                return;
            }
            const char* type = request.path.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t";
            // When this answer began and at which byte: each answer has its own pace.
            auto began = std::make_shared<std::optional<std::pair<Clock::time_point, size_t>>>();
            response.set_content_provider(bytes->size(), type,
                [this, bytes, began, path = request.path](size_t offset, size_t length, httplib::DataSink& sink) {
                    // A range past the end: as far as the segment goes.
                    if (offset >= bytes->size())
                        return false;
                    length = std::min(length, bytes->size() - offset);
                    const double paced = perAnswerRate;
                    const size_t piece = std::min(length,
                        rate                 ? rate->pieceSize()
                            : paced > 0      ? size_t {16 * 1024}
                            : pieceSize_ > 0 ? pieceSize_
                                             : length);
                    if (rate)
                        rate->take(piece);
                    if (paced > 0) {
                        if (!*began)
                            *began = std::pair {Clock::now(), offset};
                        const auto due = (*began)->first
                            + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>((offset + piece - (*began)->second) / paced));
                        std::this_thread::sleep_until(due);
                    }
                    const bool written = sink.write(bytes->data() + offset, piece);
                    if (written)
                        bytesSent += piece;
                    if (offset + piece == bytes->size())
                        note(path, true);
                    return written;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        widenListenBacklog(port_);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StreamServer()
    {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& playlist = "index.m3u8") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + playlist;
    }
    // The events so far, and none kept.
    std::vector<Event> takeEvents()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    std::chrono::milliseconds latency {0};
    std::atomic<double> perAnswerRate = 0; // bytes per second each answer is held to; 0: none
    std::atomic<std::uint64_t> bytesSent = 0; // of every answer so far
    std::unique_ptr<mirevan::demo::SendRate> rate;

private:
    void note(const std::string& path, bool sent)
    {
        std::lock_guard lock(mutex_);
        events_.push_back({Clock::now(), path, sent});
    }

    std::filesystem::path directory_;
    size_t pieceSize_ = 0; // written at a time; 0: all there is
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Event> events_;
};
