/*
 * Reads cookie items out of header blocks and merges or filters cookie texts, storing nothing
 * itself. The functions that take a header block go through setCookieItems(), which picks the
 * lines, drops the attributes and rejects control characters; they differ in how they treat
 * deletion markers and blanks. Items are views into the text they were cut from, so that text must
 * live until they are copied.
 */
#include "web/CookieText.h"

#include "support/TextRules.h"

#include <algorithm>
#include <optional>

namespace mirevan::web {

using support::equalsIgnoringCase;
using support::hasControlCharacter;
using support::removeBlanks;
using support::splitText;
using support::trimBlanks;
using support::trimLeadingBlanks;

namespace {

std::string_view itemName(std::string_view item)
{
    // Without "=" the whole item is its name, since substr() takes npos as up to the end.
    return item.substr(0, item.find('='));
}

// The value of a Set-Cookie header line: what follows the colon; nullopt for any other line.
std::optional<std::string_view> setCookieValue(std::string_view line)
{
    const size_t colon = line.find(':');
    // The name must be all that stands before the first colon, so "Set-Cookie2" does not match.
    // Later colons belong to the value.
    if (colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), "Set-Cookie"))
        return std::nullopt;
    return line.substr(colon + 1);
}

std::string joinItems(const std::vector<std::string_view>& items)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += "; ";
        text += items[i];
    }
    return text;
}

} // namespace

bool isDeletionMarker(std::string_view item)
{
    // Other mixtures of case, such as "=DELeted", do not count.
    return item.ends_with("=deleted") || item.ends_with("=DELETED") || item.ends_with("=Deleted");
}

std::string collectSetCookies(std::string_view headerBlock)
{
    std::string result;
    for (const std::string_view item : setCookieItems(headerBlock)) {
        // setCookieItems() has removed leading blanks only; this takes the trailing ones too.
        result += trimBlanks(item);
        result += "; ";
    }
    if (!result.empty())
        result.erase(result.size() - 2);
    return result;
}

std::string mergeCookieTexts(std::string& cookies, std::string& newCookies)
{
    const std::string oldText = removeBlanks(withoutUnsafeCookies(cookies));
    const std::string newText = removeBlanks(withoutUnsafeCookies(newCookies));

    // Newer items come first, and older ones follow only if their name is not yet listed. "a=1;
    // b=2" with new "b=3; c=deleted" gives b=3, c=deleted, a=1 and in the end "b=3; a=1".
    std::vector<std::string_view> items = splitText(newText, ";");
    for (const std::string_view old : splitText(oldText, ";")) {
        const bool named = std::any_of(items.begin(), items.end(),
            [&](std::string_view item) { return trimBlanks(itemName(item)) == trimBlanks(itemName(old)); });
        if (!named)
            items.push_back(old);
    }
    // Must come after the loop: a marker first keeps out the older cookie of its name, then goes
    // itself.
    std::erase_if(items, [](std::string_view item) { return item.ends_with("=deleted"); });

    // Exact repeats go, the first occurrence stays.
    const std::string joined = joinItems(items);
    std::vector<std::string_view> unique;
    for (const std::string_view item : splitText(joined, "; ")) {
        if (std::find(unique.begin(), unique.end(), item) == unique.end())
            unique.push_back(item);
    }
    const std::string merged = joinItems(unique);
    cookies = merged;
    newCookies = merged;
    return merged;
}

std::vector<std::string_view> setCookieItems(std::string_view headerBlock)
{
    std::vector<std::string_view> items;
    std::vector<std::string_view> lines = splitText(headerBlock, "\r\n");
    // "Set-Cookie: a=1", CR LF, "Set-Cookie: b=2" gives only a=1, as the second line has no end.
    if (!headerBlock.ends_with("\r\n") && !lines.empty())
        lines.pop_back(); // cut off: no whole line
    for (const std::string_view line : lines) {
        const std::optional<std::string_view> value = setCookieValue(line);
        if (!value)
            continue;
        // "Set-Cookie: a=1; Path=/" gives "a=1"; without a ";" the rest of the line is taken.
        const std::string_view item = trimLeadingBlanks(value->substr(0, value->find(';')));
        if (!hasControlCharacter(item))
            items.push_back(item);
    }
    return items;
}

std::string listSetCookies(std::string_view headerBlock)
{
    std::string result;
    for (const std::string_view item : setCookieItems(headerBlock)) {
        if (isDeletionMarker(item))
            continue;
        // An empty item while nothing is listed leaves no separator behind.
        if (!result.empty())
            result += "; ";
        result += item;
    }
    return result;
}

std::string findSetCookie(std::string_view headerBlock, std::string_view name)
{
    const std::string prefix = std::string(name) + "=";
    for (const std::string_view item : setCookieItems(headerBlock)) {
        // The "=" belongs to the prefix, so "sid" does not find "sidx=1". A deletion marker is
        // found too and gives its value.
        if (item.size() >= prefix.size() && equalsIgnoringCase(item.substr(0, prefix.size()), prefix))
            return std::string(item.substr(prefix.size()));
    }
    return {};
}

std::string withoutUnsafeCookies(std::string_view cookieText)
{
    if (!hasControlCharacter(cookieText))
        return std::string(cookieText);
    std::string safe;
    for (const std::string_view item : splitText(cookieText, ";")) {
        if (hasControlCharacter(item))
            continue;
        // Pieces keep their leading blank, so ";" alone restores "; ". If the first item is
        // dropped, the blank now in front is trimmed at the end.
        if (!safe.empty())
            safe += ";";
        safe += item;
    }
    return std::string(trimBlanks(safe));
}

} // namespace mirevan::web
