#include "hls/ProxyChoice.h"

#include "support/Environment.h"

#include <algorithm>

namespace mirevan::hls {

std::string libcurlNoProxy(std::string_view noProxy)
{
    std::string list;
    while (!noProxy.empty()) {
        const size_t start = noProxy.find_first_not_of(", ");
        if (start == std::string_view::npos)
            break;
        noProxy.remove_prefix(start);
        std::string_view entry = noProxy.substr(0, noProxy.find_first_of(", "));
        noProxy.remove_prefix(entry.size());
        if (entry == "*")
            return "*";
        if (entry.starts_with('*'))
            entry.remove_prefix(1);
        if (entry.starts_with('.'))
            entry.remove_prefix(1);
        // A host name never holds a slash, nor one colon (two or more: an IPv6 address).
        if (entry.empty() || entry.find('/') != std::string_view::npos || std::ranges::count(entry, ':') == 1)
            continue;
        if (!list.empty())
            list += ',';
        list += entry;
    }
    return list;
}

bool libcurlMayChooseOtherwise()
{
    for (const char* only : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "NO_PROXY"}) {
        if (support::environmentValue(only) != nullptr)
            return true;
    }
    const char* noProxy = support::environmentValue("no_proxy");
    return noProxy != nullptr && libcurlNoProxy(noProxy) != noProxy;
}

void chooseProxy(CURL* easy, ProxyRule rule)
{
    if (rule == ProxyRule::libcurls)
        return; // its defaults read the environment
    // Set explicitly, the proxy is kept after a redirect and the list is checked against every
    // host the request reaches, as the transcoder chooses again for each.
    const char* proxy = support::environmentValue("http_proxy");
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
    const char* noProxy = support::environmentValue("no_proxy");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, libcurlNoProxy(noProxy != nullptr ? noProxy : "").c_str());
}

} // namespace mirevan::hls
