#pragma once

#include <string_view>

namespace mirevan::convert {

// Where a lesson's conversion stands, as its row's status tells it.
enum class ConversionStatus
{
    none, // not started, or nothing recognised yet
    converting, // "正在转码": the transcoder has started
    completed, // "转码完成"
    segmentsMissing, // "片段缺失": complete but for segments that could not be fetched
    failed, // "转码失败": the run ended without a complete file
    unauthorized, // "授权失败"
    invalidData, // "数据无效": nothing to convert there (no such playlist, not media, no such host)
    badAddress, // "地址错误": no such file
    alreadyComplete, // "已完成": an earlier run completed its file, which is still the same
    stopped, // "已停止": the user stopped the batch during its conversion
};

// The status word the user sees; empty for none.
std::string_view statusText(ConversionStatus status);

} // namespace mirevan::convert
