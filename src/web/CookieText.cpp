#include "web/CookieText.h"

#include "support/TextRules.h"

#include <algorithm>

namespace mirevan::web {

using support::findIgnoringCase;
using support::removeBlanks;
using support::splitText;
using support::trimBlanks;
using support::trimLeadingBlanks;

namespace {

std::string_view itemName(std::string_view item)
{
    return item.substr(0, item.find('='));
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
    return item.ends_with("=deleted") || item.ends_with("=DELETED") || item.ends_with("=Deleted");
}

std::string collectSetCookies(std::string_view headerBlock)
{
    std::string result;
    for (const std::string_view line : splitText(headerBlock, "\r\n")) {
        const size_t colon = line.find(": ");
        if (colon == std::string_view::npos || line.substr(0, colon) != "Set-Cookie")
            continue;
        std::string_view item;
        std::string stripped;
        if (line.find(';') == std::string_view::npos) {
            stripped = line;
            for (size_t at; (at = findIgnoringCase(stripped, "Set-Cookie:")) != std::string::npos;)
                stripped.erase(at, 11);
            item = trimBlanks(stripped);
        } else {
            const size_t start = findIgnoringCase(line, "Set-Cookie:") + 11;
            item = trimBlanks(line.substr(start, line.find(';', start) - start));
        }
        result += item;
        result += "; ";
    }
    if (!result.empty())
        result.erase(result.size() - 2);
    return result;
}

std::string mergeCookieTexts(std::string& cookies, std::string& newCookies)
{
    const std::string oldText = removeBlanks(cookies);
    const std::string newText = removeBlanks(newCookies);

    std::vector<std::string_view> items = splitText(newText, ";");
    for (const std::string_view old : splitText(oldText, ";")) {
        const bool named = std::any_of(items.begin(), items.end(),
            [&](std::string_view item) { return trimBlanks(itemName(item)) == trimBlanks(itemName(old)); });
        if (!named)
            items.push_back(old);
    }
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
    for (size_t at = findIgnoringCase(headerBlock, "Set-Cookie:"); at != std::string_view::npos;) {
        const size_t start = at + 11;
        const size_t lineEnd = headerBlock.find("\r\n", start);
        if (lineEnd == std::string_view::npos)
            break;
        const size_t end = std::min(headerBlock.find(';', start), lineEnd);
        items.push_back(trimLeadingBlanks(headerBlock.substr(start, end - start)));
        at = findIgnoringCase(headerBlock, "Set-Cookie:", end);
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
    std::string pattern = "Set-Cookie: " + std::string(name) + "=";
    size_t at = findIgnoringCase(headerBlock, pattern);
    if (at == std::string_view::npos) {
        pattern = "Set-Cookie:" + std::string(name) + "=";
        at = findIgnoringCase(headerBlock, pattern);
        if (at == std::string_view::npos)
            return {};
    }
    const size_t start = at + pattern.size();
    const size_t lineEnd = headerBlock.find("\r\n", start);
    if (lineEnd == std::string_view::npos)
        return {};
    const size_t end = std::min(headerBlock.find(';', start), lineEnd);
    return std::string(headerBlock.substr(start, end - start));
}

} // namespace mirevan::web
