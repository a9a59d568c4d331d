/*
 * Judges why a conversion fell short by searching the transcoder's lines for fixed phrases, and
 * words the batch's own causes for display. One function picks the lines that tell of a failure,
 * another shortens such a line, and a third weighs status, cause and lines to decide on another
 * try. They share only constant tables and do not call one another, so callers may use them in any
 * order.
 */
#include "convert/FailureReason.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace mirevan::convert {

namespace {

bool containsCaseless(std::string_view text, std::string_view word)
{
    // The casts matter: tolower is undefined for a negative char, which a UTF-8 byte can be.
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    }) != text.end();
}

// The last two: a segment refused for its name's extension.
constexpr std::array<std::string_view, 21> failureWords {"error", "fail", "refused", "timed out", "reset by peer",
    "invalid", "no such", "not found", "forbidden", "unauthorized", "denied", "unable", "could not", "cannot",
    "unreachable", "resolve", "server returned", "no space", "broken pipe", "is not in allowed_",
    "mismatches allowed extensions"};

// What no second try changes: a client error of the server, data that is no media, no such file.
constexpr std::array<std::string_view, 6> lastingMarkers {"Server returned 4", "HTTP error 4", "401 Unauthorized",
    "Invalid data found", "No such file or directory", "Name or service not known"};

// What a network does now and then.
constexpr std::array<std::string_view, 11> passingMarkers {"Connection refused", "Connection reset", "timed out",
    "Temporary failure in name resolution", "Server returned 5", "HTTP error 5", "Network is unreachable",
    "No route to host", "Broken pipe", "End of file", "Input/output error"};

// Unlike the failure words, markers match with exact case and anywhere in a line, so "Server
// returned 4" also finds "Server returned 404".
bool containsAny(const std::vector<std::string>& lines, const auto& markers)
{
    return std::ranges::any_of(lines, [&](const std::string& line) {
        return std::ranges::any_of(
            markers, [&](std::string_view marker) { return line.find(marker) != std::string::npos; });
    });
}

} // namespace

std::string_view causeText(BatchCause cause)
{
    switch (cause) {
    case BatchCause::none:
        return "";
    case BatchCause::stopped:
        return "已停止下载";
    case BatchCause::transcoderSilent:
        return "转码器长时间没有输出，已结束";
    case BatchCause::transcoderNotStarted:
        return "转码器无法启动";
    case BatchCause::noTemporaryFile:
        return "无法在下载目录中创建文件";
    case BatchCause::notPutInPlace:
        return "转换好的文件无法放到下载目录中";
    case BatchCause::segmentsCutShort:
        return "有片段传输中断";
    case BatchCause::completeFileKept:
        return "没有完整转换，已保留之前完整的文件";
    case BatchCause::diskFull:
        return "磁盘空间不足";
    case BatchCause::inputCorrupt:
        return "转码器发现输入数据损坏";
    case BatchCause::outputShort:
        return "转换结果比课程短";
    }
    return "";
}

bool isReasonLine(std::string_view line)
{
    const bool progress = line.find("time=") != std::string_view::npos
        && (line.find("frame=") != std::string_view::npos || line.find("size=") != std::string_view::npos);
    // Ruled out before the word search, because a name in such a line can hold a failure word by
    // chance: "Opening 'failover.ts'" contains "fail".
    if (progress || line.starts_with("  configuration:") || line.find("Opening '") != std::string_view::npos)
        return false;
    return std::ranges::any_of(failureWords, [&](std::string_view word) { return containsCaseless(line, word); });
}

std::string tidyReasonLine(std::string_view line)
{
    std::string tidy;
    for (size_t at = 0; at < line.size();) {
        if (line.substr(at).starts_with(" @ 0x")) {
            size_t end = at + 5;
            while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end])) != 0)
                ++end;
            // Only an address closed by "]" is dropped. Copying resumes at the bracket, so "[hls @
            // 0x55d0]" becomes "[hls]"; otherwise the text is kept as it stands.
            if (end < line.size() && line[end] == ']') {
                at = end;
                continue;
            }
        }
        tidy += line[at++];
    }
    while (!tidy.empty() && std::isspace(static_cast<unsigned char>(tidy.back())) != 0)
        tidy.pop_back();
    return tidy;
}

bool mayPass(ConversionStatus status, BatchCause cause, const std::vector<std::string>& transcoderLines)
{
    switch (cause) {
    case BatchCause::stopped:
    case BatchCause::transcoderNotStarted:
    case BatchCause::noTemporaryFile:
    case BatchCause::notPutInPlace:
    case BatchCause::diskFull:
        return false;
    case BatchCause::transcoderSilent:
    case BatchCause::segmentsCutShort:
    case BatchCause::inputCorrupt:
    case BatchCause::outputShort:
        return true;
    // Neither value says what went wrong in the run, so the transcoder's lines and the status
    // decide below.
    case BatchCause::none:
    case BatchCause::completeFileKept:
        break;
    }
    // Lasting markers are looked for first and win: lines holding both "timed out" and "Server
    // returned 404" give false, even when segments are missing.
    if (containsAny(transcoderLines, lastingMarkers))
        return false;
    // Missing segments are enough without a passing marker; any other status needs one, so a
    // failed run with no lines gives false.
    return status == ConversionStatus::segmentsMissing || containsAny(transcoderLines, passingMarkers);
}

} // namespace mirevan::convert
