/*
 * Keeps request headers in an ordered list that may repeat a name, with set finding the first
 * match and letting the rule decide between refusing, editing and appending.
 */
#include "web/RequestHeaders.h"

#include "support/TextRules.h"

#include <algorithm>

namespace mirevan::web {

namespace {

// Holds only a view, so the name's characters must outlive the predicate.
auto named(std::string_view name)
{
    return [name](const RequestHeaders::Header& header) { return support::equalsIgnoringCase(header.first, name); };
}

} // namespace

bool RequestHeaders::set(std::string_view name, std::string_view value, HeaderRule rule)
{
    if (name.empty())
        return false;
    const auto present = std::find_if(headers_.begin(), headers_.end(), named(name));
    const bool exists = present != headers_.end();
    switch (rule) {
    case HeaderRule::addIfNew:
        if (exists)
            return false;
        break;
    case HeaderRule::add:
        break;
    case HeaderRule::replace:
    case HeaderRule::addOrReplace:
        if (exists) {
            // An empty value erases every header of that name, while any other value changes the
            // first one only, in its place.
            if (value.empty())
                std::erase_if(headers_, named(name));
            else
                present->second = value;
            return true;
        }
        // Removing an absent header counts as success under addOrReplace, whereas replace reports
        // false.
        if (rule == HeaderRule::replace || value.empty())
            return rule == HeaderRule::addOrReplace;
        break;
    }
    headers_.emplace_back(name, value);
    return true;
}

bool RequestHeaders::has(std::string_view name) const
{
    return std::any_of(headers_.begin(), headers_.end(), named(name));
}

} // namespace mirevan::web
