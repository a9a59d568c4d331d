#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirevan::web {

// Cookie texts: the one form in which the program holds cookies, "name=value" items joined by
// "; " (a=1; b=2). A header block is a response's header lines separated by CR LF.

// The cookies one response sets, in header order, attributes dropped; only lines whose name is
// exactly "Set-Cookie" count. Duplicates and deletion markers stay.
std::string collectSetCookies(std::string_view headerBlock);

// Folds `newCookies` into `cookies`: blanks removed, newer values win, "=deleted" items and
// older items of their name disappear, exact repeats go. Both arguments receive the result.
std::string mergeCookieTexts(std::string& cookies, std::string& newCookies);

// The cookies of a response found by "Set-Cookie:" (any case), deletion markers left out.
std::string listSetCookies(std::string_view headerBlock);

// The value of the first Set-Cookie of that name (name matched without regard to case), as it
// stands; empty when absent.
std::string findSetCookie(std::string_view headerBlock, std::string_view name);

// The items of every "Set-Cookie:" (any case) of a block, each up to its ";" or line end, leading
// blanks removed, deletion markers kept; a last occurrence without a line end is ignored.
std::vector<std::string_view> setCookieItems(std::string_view headerBlock);

// Whether the item ends with "=deleted", "=DELETED" or "=Deleted": a server deleting the cookie.
bool isDeletionMarker(std::string_view item);

} // namespace mirevan::web
