#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevan::web {

// How a request header is added when the request may already have one of that name.
enum class HeaderRule
{
    addIfNew, // only when absent
    add, // always, beside any present
    replace, // only when present; an empty value removes it
    addOrReplace, // replace when present, otherwise add; an empty value removes it
};

// The header lines of a request, in the order they go out. Names are compared without regard to
// ASCII case; an empty value is sent as an empty header.
class RequestHeaders
{
public:
    using Header = std::pair<std::string, std::string>;

    // Adds, replaces or removes the header as `rule` says; false when the rule finds nothing to
    // do (a header to add only if new that is present, one to replace that is absent) or the
    // name is empty.
    bool set(std::string_view name, std::string_view value, HeaderRule rule);
    bool has(std::string_view name) const;
    const std::vector<Header>& headers() const { return headers_; }
    void clear() { headers_.clear(); }

private:
    std::vector<Header> headers_;
};

} // namespace mirevan::web
