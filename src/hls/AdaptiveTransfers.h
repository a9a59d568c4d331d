#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mirevan::hls {

// A change of the transfers one server gets, and the throughput that decided it.
struct TransferChange
{
    enum class Reason : std::uint8_t
    {
        more, // the last count paid: more are tried
        fewer, // more did not pay: back to the last count that did
        refused, // the server said "too many": below the count that drew it
    };

    std::string host {}; // "scheme://host:port"
    size_t from = 0;
    size_t to = 0;
    Reason reason = Reason::more;
    // Bytes per second of the window that decided it (0 for a refusal), and of the count it is
    // compared with (0 when none was).
    double throughput = 0;
    double compared = 0;
    int status = 0; // of a refusal: 503 or 429
};

// "transfers to http://cdn:80: 16 (were 8; 24.1 MB/s with 8)": what the log says of a change.
std::string transferChangeText(const TransferChange& change);

// How many transfers one server gets when the count adapts: it starts at `start`; each window in
// which every transfer had work, the window's throughput is compared with the last count's.
// While more transfers bring more (by over a tenth), the count doubles, up to `most`; when they do
// not, it goes back to the last count that paid and stays there a while. Windows with transfers
// left idle (no work, or paused for the budget or a rate) decide nothing, and so does the first,
// which holds the transfers' start (connections, first bytes) rather than the line. The first
// climb is judged on short windows (a round, in which as many transfers ended as the count, or a
// quarter of a second), so that a short lesson has the count that pays before it has ended;
// later ones on windows of a second, which a real line's ups and downs sway less.
class AdaptiveTransfers
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds firstWindow {250};
    static constexpr std::chrono::milliseconds shortestRound {50};
    static constexpr std::chrono::milliseconds window {1000};
    // How long a count stays after more did not pay, or after a refusal.
    static constexpr std::chrono::seconds settle {30};

    AdaptiveTransfers(size_t start, size_t most);

    size_t count() const { return count_; }
    std::chrono::milliseconds windowLength() const { return climbing_ ? firstWindow : window; }
    void received(std::uint64_t bytes) { windowBytes_ += bytes; }
    // A transfer had all it was to fetch.
    void finished() { ++windowFinished_; }
    // Looked at now: `idle` whether the count's transfers are not all at work. A change when a
    // window has ended that decided one.
    std::optional<TransferChange> look(Clock::time_point now, bool idle);
    // The server refused a transfer: at most `ceiling` from now on, and no more tried a while.
    void refused(Clock::time_point now, size_t ceiling);

private:
    size_t count_;
    size_t most_;
    size_t paid_; // the last count whose throughput was judged
    double paidThroughput_ = 0;
    std::optional<Clock::time_point> windowStart_ {};
    Clock::time_point lastLook_ {};
    Clock::duration idleTime_ {};
    bool idle_ = false;
    std::uint64_t windowBytes_ = 0;
    size_t windowFinished_ = 0;
    Clock::time_point settledUntil_ {};
    bool climbing_ = true; // the first climb: until more did not pay, or the most
    bool started_ = false; // the first window has passed
};

} // namespace mirevan::hls
