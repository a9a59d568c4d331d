/*
 * Holds cookies in one delimited string and edits it in place. Cookie texts to merge and
 * Set-Cookie headers are both cut into items that end in update(), which adds, replaces or erases
 * them. The merging methods first turn an empty store into "; ", because update() searches for
 * items by their leading separator. Nothing here locks, so sharing a jar between threads needs
 * outside synchronisation.
 */
#include "web/CookieJar.h"

#include "support/TextRules.h"
#include "web/CookieText.h"

namespace mirevan::web {

using support::removeBlanks;
using support::splitText;

std::string CookieJar::cookieText() const
{
    // A shorter text holds no cookie, and size() - 4 would wrap around. "; a=1; " has 7
    // characters, so 3 are taken from position 2: "a=1".
    if (text_.size() < 4)
        return {};
    return text_.substr(2, text_.size() - 4);
}

std::string CookieJar::cookieText(std::string_view newText)
{
    std::string stored = withoutUnsafeCookies(newText);
    // An empty text becomes "; ", where one separator is both start and end.
    if (!stored.starts_with("; "))
        stored.insert(0, "; ");
    if (!stored.ends_with("; ")) {
        const char last = stored.back();
        if (last != ';')
            stored += ';';
        if (last != ' ')
            stored += ' ';
    }
    text_ = std::move(stored);
    return std::string(newText);
}

std::string CookieJar::getCookie(std::string_view name, bool withName) const
{
    const std::string key = "; " + std::string(name) + "=";
    const size_t at = text_.find(key);
    if (at == std::string::npos)
        return {};
    const size_t nameStart = at + 2;
    // In "; a=1; " the name starts at 2, the search at the "=" at 3, and the ";" is found at 5.
    const size_t end = text_.find(';', nameStart + name.size());
    if (end == std::string::npos)
        return {};
    const size_t start = withName ? nameStart : nameStart + name.size() + 1;
    return text_.substr(start, end - start);
}

bool CookieJar::removeCookies(std::string_view names)
{
    bool removed = false;
    const std::string cleaned = removeBlanks(names);
    for (const std::string_view piece : splitText(cleaned, ";")) {
        const size_t equals = piece.find('=');
        // Accepts "a" as well as "a=1"; both search for "; a=".
        const std::string key = "; "
            + (equals == std::string_view::npos ? std::string(piece) + "=" : std::string(piece.substr(0, equals + 1)));
        const size_t at = text_.find(key);
        if (at == std::string::npos)
            continue;
        const size_t next = text_.find("; ", at + key.size());
        if (next == std::string::npos)
            continue;
        // Leaves the separator behind the item as the start of the next one: "; a=1; b=2; "
        // without a is "; b=2; ".
        text_.erase(at, next - at);
        removed = true;
    }
    return removed;
}

bool CookieJar::update(const std::vector<std::string_view>& items)
{
    bool changed = false;
    for (const std::string_view item : items) {
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos || support::hasControlCharacter(item))
            continue;
        const bool emptyValue = equals + 1 == item.size();
        const std::string key = "; " + std::string(item.substr(0, equals + 1));
        const size_t at = text_.find(key);
        if (at == std::string::npos) {
            // Nothing is stored that could be deleted. For a stored name, a deletion marker
            // replaces the item like any other value.
            if (emptyValue || isDeletionMarker(item))
                continue;
            text_ += item;
            text_ += "; ";
            changed = true;
            continue;
        }
        const size_t next = text_.find("; ", at + key.size());
        if (next == std::string::npos)
            continue;
        if (emptyValue)
            text_.erase(at, next - at);
        else
            text_.replace(at + 2, next - at - 2, item);
        // Also set when the new item equals the stored one.
        changed = true;
    }
    return changed;
}

bool CookieJar::mergeCookieText(std::string_view cookieText)
{
    if (cookieText.empty())
        return false;
    if (text_.empty())
        text_ = "; ";
    // update() gets views into this string. Without blanks, splitting at ";" leaves none in front
    // of a name.
    const std::string items = removeBlanks(cookieText);
    return update(splitText(items, ";"));
}

bool CookieJar::absorbSetCookies(std::string_view headerBlock)
{
    if (headerBlock.empty())
        return false;
    if (text_.empty())
        text_ = "; ";
    return update(setCookieItems(headerBlock));
}

} // namespace mirevan::web
