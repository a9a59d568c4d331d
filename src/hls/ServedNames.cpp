/*
 * Turns a resource's address into one path component plus query that keeps the extension the
 * address ends in. servedName cuts the fragment, takes the text after the last slash, then
 * replaces unsafe characters in place. servedSegmentName runs that first, then tests the raw
 * address for a picture's extension and swaps the query for ".ts" if it finds one.
 */
#include "hls/ServedNames.h"

#include "support/TextRules.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace mirevan::hls {

namespace {

// Whether the transcoder reads a picture's extension in `url`: the path's, or, where the path has
// none, the end of the whole address.
bool namedAsPicture(std::string_view url)
{
    url = url.substr(0, url.find('#'));
    const std::string_view path = url.substr(0, url.find('?'));
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::string_view from = name.find('.') != std::string_view::npos ? name : url;
    const std::string_view extension = from.substr(from.rfind('.') + 1);
    // Without a dot, rfind gives npos, npos + 1 wraps to 0 and the extension is the entire text,
    // so a bare "jpg" would match but for this check.
    return from.find('.') != std::string_view::npos
        && std::ranges::any_of(
            std::array<std::string_view, 9> {"jpg", "jpeg", "png", "gif", "bmp", "webp", "image", "ico", "avif"},
            [&](std::string_view picture) { return support::equalsIgnoringCase(extension, picture); });
}

} // namespace

std::string servedName(std::string_view url)
{
    url = url.substr(0, url.find('#'));
    const size_t query = url.find('?');
    const std::string_view path = url.substr(0, query);
    std::string name(path.substr(path.rfind('/') + 1));
    if (name.find_first_not_of('.') == std::string::npos)
        name = "file" + name; // neither empty nor "." nor ".."
    // The index of the query's '?', the single one kept: "get?file=a/b.ts" has nameEnd 3 and
    // becomes "get?file=a_b.ts", while a second '?' turns into '_'.
    const size_t nameEnd = name.size();
    if (query != std::string_view::npos)
        name += url.substr(query);
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = (c < 0x80 && std::isalnum(c))
            || std::string_view("._~-").find(static_cast<char>(c)) != std::string_view::npos;
        const bool ofQuery
            = i > nameEnd && std::string_view("=&,+").find(static_cast<char>(c)) != std::string_view::npos;
        if (!plain && !ofQuery && i != nameEnd)
            name[i] = '_';
    }
    return name;
}

std::string servedSegmentName(std::string_view url)
{
    std::string name = servedName(url);
    if (namedAsPicture(url))
        name = name.substr(0, name.find('?')) + ".ts";
    return name;
}

} // namespace mirevan::hls
