/*
 * Turns text values from one section of config.ini into typed settings, and writes the window's
 * choices back. Numbers go through configuredNumber, which picks between the value, a cap and a
 * fallback; on/off settings are on unless the value is exactly "0". The same single-value readers
 * fill both BatchSettings for a batch and UserSettings for the window, so the two agree on limits
 * and defaults.
 */
#include "convert/BatchSettings.h"

#include "support/IniFile.h"
#include "support/TextRules.h"

#include <algorithm>
#include <charconv>

namespace mirevan::convert {

namespace {

// The number config.ini in `configDirectory` gives for `key` of section "下载", at most `most`;
// `fallback` when it gives none of `least` or more.
long long configuredNumber(
    const std::string& configDirectory, const char* key, long long fallback, long long most, long long least = 1)
{
    const std::string value = support::readIniValue(support::configIniPath(configDirectory), "下载", key);
    long long number = 0;
    // `end` must reach the end of the text, so "8x" gives the fallback. So does a number too large
    // for long long, while one that fits but exceeds `most` is capped: with a cap of 32, "40"
    // gives 32.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || number < least)
        return fallback;
    return std::min(number, most);
}

} // namespace

std::optional<size_t> configuredParallelTransfers(const std::string& configDirectory)
{
    // 0 can stand for "no number" because the default `least` of 1 turns a written 0 into the
    // fallback too.
    const long long number = configuredNumber(configDirectory, "并发数", 0, 32);
    return number > 0 ? std::optional(static_cast<size_t>(number)) : std::nullopt;
}

std::uint64_t configuredPrefetchBudget(const std::string& configDirectory)
{
    // MiB to bytes: 64 gives 67108864, and the cap of 4096 gives 2^32, which needs more than 32
    // bits.
    return static_cast<std::uint64_t>(configuredNumber(configDirectory, "预读上限MB", 64, 4096)) << 20;
}

int configuredRetries(const std::string& configDirectory)
{
    // `least` is 0 here so that "0" turns retries off; "-1" gives the fallback 1, and "9" gives 5.
    return static_cast<int>(configuredNumber(configDirectory, "重试次数", 1, 5, 0));
}

hls::Quality configuredQuality(const std::string& configDirectory)
{
    return support::readIniValue(support::configIniPath(configDirectory), "下载", "清晰度") == "最低"
        ? hls::Quality::lowest
        : hls::Quality::best;
}

bool configuredKeepAwake(const std::string& configDirectory)
{
    return support::readIniValue(support::configIniPath(configDirectory), "下载", "阻止休眠") != "0";
}

bool configuredGradeFolders(const std::string& configDirectory)
{
    return support::readIniValue(support::configIniPath(configDirectory), "下载", "按年级分目录") != "0";
}

std::uint64_t configuredRateLimit(const std::string& configDirectory)
{
    return static_cast<std::uint64_t>(configuredNumber(configDirectory, "限速KB", 0, 1 << 20)) << 10;
}

BatchSettings configuredBatchSettings(const support::FilePlaces& places)
{
    const std::optional<size_t> parallel = configuredParallelTransfers(places.config);
    // With no configured count the batch starts at adaptiveStart and adapts; with "4" it uses 4
    // and does not adapt. Members not named here keep their defaults from the struct.
    return {.parallelTransfers = parallel.value_or(adaptiveStart),
        .adaptiveTransfers = !parallel,
        .prefetchBudget = configuredPrefetchBudget(places.config),
        .retries = configuredRetries(places.config),
        .quality = configuredQuality(places.config),
        .logDirectory = places.logs,
        .keepAwake = configuredKeepAwake(places.config),
        .rateLimit = configuredRateLimit(places.config)};
}

OutputFormat configuredOutputFormat(const std::string& configDirectory)
{
    const std::string value = support::readIniValue(support::configIniPath(configDirectory), "下载", "输出格式");
    // Goes up from index 0 until outputFormatAt gives no format, so a format it adds is accepted
    // here without a change.
    for (int index = 0; const auto format = outputFormatAt(index); ++index) {
        if (support::equalsIgnoringCase(value, outputFormatName(*format)))
            return *format;
    }
    return OutputFormat::mp4;
}

bool configuredNotifyAtEnd(const std::string& configDirectory)
{
    return support::readIniValue(support::configIniPath(configDirectory), "下载", "完成时通知") != "0";
}

UserSettings configuredUserSettings(const std::string& configDirectory)
{
    // The right shift exactly undoes the left shift in configuredRateLimit. Values arrive already
    // capped, so "40" transfers in the file show as 32, and saving then writes 32.
    return {.parallelTransfers = configuredParallelTransfers(configDirectory),
        .rateLimitKiB = configuredRateLimit(configDirectory) >> 10,
        .keepAwake = configuredKeepAwake(configDirectory),
        .retries = configuredRetries(configDirectory),
        .quality = configuredQuality(configDirectory),
        .format = configuredOutputFormat(configDirectory),
        .gradeFolders = configuredGradeFolders(configDirectory),
        .notifyAtEnd = configuredNotifyAtEnd(configDirectory)};
}

bool writeUserSettings(const std::string& configDirectory, const UserSettings& settings)
{
    const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    // Nothing is capped here; the readers do that. The texts are chosen to read back as the same
    // setting: "自动" is no number and so gives no count, and a rate of "0" is below `least` and
    // gives the fallback 0, no limit.
    return support::writeIniValues(support::configIniPath(configDirectory), "下载",
        {{"并发数", settings.parallelTransfers ? std::to_string(*settings.parallelTransfers) : "自动"},
            {"限速KB", std::to_string(settings.rateLimitKiB)}, {"阻止休眠", flag(settings.keepAwake)},
            {"重试次数", std::to_string(settings.retries)},
            {"清晰度", settings.quality == hls::Quality::lowest ? "最低" : "最高"},
            {"输出格式", std::string(outputFormatName(settings.format))}, {"按年级分目录", flag(settings.gradeFolders)},
            {"完成时通知", flag(settings.notifyAtEnd)}});
}

} // namespace mirevan::convert
