/*
 * Turns transfer limits into libcurl options before a transfer and, after it, turns the transfer's
 * code into a result that can name a stop or an oversized body.
 */
#include "web/TransferLimits.h"

#include <string>

namespace mirevan::web {

namespace {

int checkStop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

} // namespace

void applyLimits(CURL* handle, const TransferLimits& limits)
{
    if (limits.total)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total->count()));
    if (limits.bodyBytes)
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*limits.bodyBytes));
    if (limits.stop.stop_possible()) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &checkStop);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&limits.stop));
        // libcurl does not call the progress callback by default, so without this the stop would
        // go unseen.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
}

WebResult limitedResult(CURLcode code, const char* detail, const TransferLimits& limits)
{
    // Tested first, so a transfer that failed in another way, say by time-out, after a stop was
    // requested still reads as stopped; one that succeeded does not.
    if (code != CURLE_OK && limits.stop.stop_requested())
        return {CURLE_ABORTED_BY_CALLBACK, 0, "stopped"};
    if (code == CURLE_FILESIZE_EXCEEDED && limits.bodyBytes)
        return {code, 0, "the answer is larger than " + std::to_string(*limits.bodyBytes) + " bytes"};
    return curlResult(code, detail);
}

} // namespace mirevan::web
