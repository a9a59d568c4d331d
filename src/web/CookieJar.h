#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirevan::web {

// The cookie store of one HttpSession. It keeps its cookies as one text that begins with "; "
// and has "; " after every item ("; a=1; b=2; "), so a lookup of "; " + name + "=" finds a
// cookie only at an item's start.
class CookieJar
{
public:
    // The stored cookies as a cookie text ("a=1; b=2").
    std::string cookieText() const;
    // Replaces the store with a cookie text; returns it unchanged.
    std::string cookieText(std::string_view newText);

    bool isEmpty() const { return text_.size() < 3; }

    // The value, or "name=value" with `withName`; empty when absent.
    std::string getCookie(std::string_view name, bool withName = false) const;

    // Removes the cookies named in `names` (separated by ";"); whether any was removed.
    bool removeCookies(std::string_view names);

    // Adds or replaces the items of a cookie text; an empty value removes a stored cookie, and a
    // deletion marker is not added for a name not yet stored. Whether the store changed.
    bool mergeCookieText(std::string_view cookieText);

    // The same for the Set-Cookie items of a response's header block.
    bool absorbSetCookies(std::string_view headerBlock);

    // The stored form, for inspection.
    const std::string& storedText() const { return text_; }

private:
    bool update(const std::vector<std::string_view>& items);

    std::string text_;
};

} // namespace mirevan::web
