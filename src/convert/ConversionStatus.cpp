/*
 * Maps each conversion status to a fixed Chinese word; the views point at string literals, so they
 * stay valid for the whole run.
 */
#include "convert/ConversionStatus.h"

namespace mirevan::convert {

std::string_view statusText(ConversionStatus status)
{
    switch (status) {
    case ConversionStatus::none:
        return "";
    case ConversionStatus::converting:
        return "正在转码";
    case ConversionStatus::completed:
        return "转码完成";
    case ConversionStatus::segmentsMissing:
        return "片段缺失";
    case ConversionStatus::failed:
        return "转码失败";
    case ConversionStatus::unauthorized:
        return "授权失败";
    case ConversionStatus::invalidData:
        return "数据无效";
    case ConversionStatus::badAddress:
        return "地址错误";
    case ConversionStatus::alreadyComplete:
        return "已完成";
    case ConversionStatus::stopped:
        return "已停止";
    }
    // Reached only by a value that is none of the enumerators, since each of them returns above.
    return "";
}

} // namespace mirevan::convert
