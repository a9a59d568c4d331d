#include "web/WireRequest.h"

namespace mirevan::web {

std::optional<CurlList> wireHeaders(const RequestHeaders& headers)
{
    CurlList list;
    bool complete = true;
    for (const auto& [name, value] : headers.headers()) {
        // "Name:" would remove a header in libcurl; "Name;" sends it empty.
        complete = list.append(value.empty() ? name + ";" : name + ": " + value) && complete;
    }
    // "Name:" keeps libcurl's own header of that name off the wire.
    for (const char* own : {"Accept", "Content-Type"}) {
        if (!headers.has(own))
            complete = list.append(std::string(own) + ":") && complete;
    }
    complete = list.append("Expect:") && complete;
    if (!complete)
        return std::nullopt;
    return list;
}

void applyTimeouts(CURL* handle, std::chrono::milliseconds connect, std::chrono::seconds stall)
{
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
}

} // namespace mirevan::web
