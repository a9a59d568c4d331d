#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirevan::web {

// Cookie texts: the one form in which the program holds cookies, "name=value" items joined by
// "; " (a=1; b=2). A header block is a response's header lines separated by CR LF. Only lines
// whose header name is Set-Cookie (in any case, as HTTP/2 writes it in lower case) set cookies,
// and an item with a control character (CR, LF, NUL, …) in it is no cookie: it is never stored
// and never sent, so a server cannot slip a header into the next request.

// The cookies one response sets, in header order, attributes dropped. Duplicates and deletion
// markers stay.
std::string collectSetCookies(std::string_view headerBlock);

// Folds `newCookies` into `cookies`: blanks removed, newer values win, "=deleted" items and
// older items of their name disappear, exact repeats go. Both arguments receive the result.
std::string mergeCookieTexts(std::string& cookies, std::string& newCookies);

// The cookies of a response, deletion markers left out.
std::string listSetCookies(std::string_view headerBlock);

// The value of the first cookie of that name (matched without regard to case) that the response
// sets, as it stands; empty when absent.
std::string findSetCookie(std::string_view headerBlock, std::string_view name);

// The items of every Set-Cookie line of a block, each up to its ";" or line end, leading blanks
// removed, deletion markers kept; a last line without a line end is ignored.
std::vector<std::string_view> setCookieItems(std::string_view headerBlock);

// Whether the item ends with "=deleted", "=DELETED" or "=Deleted": a server deleting the cookie.
bool isDeletionMarker(std::string_view item);

// The cookie text without its items that hold a control character; as it stands when it has
// none.
std::string withoutUnsafeCookies(std::string_view cookieText);

} // namespace mirevan::web
