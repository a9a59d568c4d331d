#pragma once

#include "convert/OutputFiles.h"
#include "hls/Quality.h"
#include "support/FilePlaces.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mirevan::convert {

// How a batch goes: what the user may set in config.ini and on the command line.
struct BatchSettings
{
    // A transcoder that prints nothing this long is ended (a server that stopped answering), and
    // its job fails.
    std::chrono::milliseconds silenceLimit {std::chrono::seconds(60)};
    // Segment transfers at once for a lesson through the segment prefetcher; 1: the transcoder
    // fetches the playlist and its segments itself, unless the quality or a rate limit needs the
    // prefetcher. With `adaptiveTransfers`, what each server's count starts with.
    size_t parallelTransfers = 1;
    // Each server gets as many transfers as pay, up to hls::mostTransfers.
    bool adaptiveTransfers = false;
    // The bytes the prefetcher may hold ahead of the transcoder.
    std::uint64_t prefetchBudget = 64 << 20;
    // How often a lesson that failed for a reason that may pass is tried again, after the others.
    int retries = 1;
    // The variant of a master playlist: the transcoder's choice, or the lowest (through the
    // prefetcher, whatever the transfers).
    hls::Quality quality = hls::Quality::best;
    // Where the batch writes its log (see BatchLog); none when empty.
    std::string logDirectory {};
    // Whether the system is kept from sleeping while the batch runs.
    bool keepAwake = true;
    // A window's batch: the desktop is asked too (its portal), for this window as the portal
    // names one ("x11:1e00007", or empty).
    std::optional<std::string> desktopWindow {};
    // Bytes per second that the batch may fetch, all transfers together; 0: no limit. A limit
    // sends every HTTP(S) playlist through the prefetcher, one transfer or more.
    std::uint64_t rateLimit = 0;
};

// What each server's count of transfers starts with when it adapts.
inline constexpr size_t adaptiveStart = 8;
// The segment transfers at once that config.ini in `configDirectory` asks for (section "下载", key
// "并发数"), at most 32; none, for as many as pay, when it names no number of 1 or more ("自动",
// the default).
std::optional<size_t> configuredParallelTransfers(const std::string& configDirectory);
// The prefetcher's budget that config.ini in `configDirectory` asks for (section "下载", key
// "预读上限MB", in MiB): 64 MiB when it names no number of 1 or more, at most 4096 MiB.
std::uint64_t configuredPrefetchBudget(const std::string& configDirectory);
// How often config.ini in `configDirectory` has a failed lesson tried again (section "下载", key
// "重试次数"): 1 when it names no number of 0 or more, at most 5.
int configuredRetries(const std::string& configDirectory);
// The variant config.ini in `configDirectory` asks for (section "下载", key "清晰度"): the lowest
// for "最低", otherwise the best ("最高").
hls::Quality configuredQuality(const std::string& configDirectory);
// Whether config.ini in `configDirectory` lets the system sleep during a batch (section "下载",
// key "阻止休眠" = "0"); it is kept awake otherwise.
bool configuredKeepAwake(const std::string& configDirectory);
// The rate config.ini in `configDirectory` holds the batch to, in bytes per second (section "下载",
// key "限速KB", in KiB per second): 0, no limit, when it names no number of 1 or more; at most
// 1 GiB per second.
std::uint64_t configuredRateLimit(const std::string& configDirectory);
// Whether config.ini in `configDirectory` keeps a grade's lessons from the catalogue in a folder
// of the grade's own inside the chosen one (section "下载", key "按年级分目录"; all but "0").
bool configuredGradeFolders(const std::string& configDirectory);
// The batch settings config.ini in `places` asks for, with the log in its place for logs.
BatchSettings configuredBatchSettings(const support::FilePlaces& places);

// The format config.ini in `configDirectory` names for the window's batches (section "下载", key
// "输出格式": MP4, FLV, MKV or TS); MP4 otherwise.
OutputFormat configuredOutputFormat(const std::string& configDirectory);
// Whether the window's batch tells the desktop at its end when the user is elsewhere (section
// "下载", key "完成时通知"; all but "0").
bool configuredNotifyAtEnd(const std::string& configDirectory);

// What the window's 设置 shows and changes: keys of config.ini's section "下载".
struct UserSettings
{
    std::optional<size_t> parallelTransfers {}; // 并发数; none: 自动
    std::uint64_t rateLimitKiB = 0; // 限速KB; 0: no limit
    bool keepAwake = true; // 阻止休眠
    int retries = 1; // 重试次数
    hls::Quality quality = hls::Quality::best; // 清晰度
    OutputFormat format = OutputFormat::mp4; // 输出格式
    bool gradeFolders = true; // 按年级分目录
    bool notifyAtEnd = true; // 完成时通知

    bool operator==(const UserSettings&) const = default;
};

// The settings as config.ini in `configDirectory` holds them, each as a batch reads it.
UserSettings configuredUserSettings(const std::string& configDirectory);
// Writes them into config.ini in `configDirectory`, in one replacement of the file that keeps its
// other keys and sections; false, with the file unchanged, when it cannot be written.
bool writeUserSettings(const std::string& configDirectory, const UserSettings& settings);

} // namespace mirevan::convert
