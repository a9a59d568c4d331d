/*
 * Builds the final response's header block line by line and reads single facts out of such a
 * block. addLine must get the lines in arrival order, since a status line discards what came
 * before. The readers keep no state, search the raw text afresh on each call and return copies, so
 * their results outlive the block.
 */
#include "web/ResponseHeaders.h"

#include "support/TextRules.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace mirevan::web {

using support::findIgnoringCase;

void FinalHeaderBlock::addLine(std::string_view line)
{
    if (line.starts_with("HTTP/")) {
        text_.clear();
        complete_ = false;
        const size_t space = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at 8 and the three characters after it give 200.
        // Without a space the status is 0, and the empty line does not complete the block.
        status_ = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
    text_ += line;
    if (line == "\r\n" && status_ >= 200)
        complete_ = true;
}

std::string FinalHeaderBlock::headerLines() const
{
    std::string lines;
    const std::vector<std::string_view> all = support::splitText(text_, "\r\n");
    for (size_t i = 1; i < all.size(); ++i) {
        if (!all[i].empty()) {
            lines += all[i];
            lines += "\r\n";
        }
    }
    return lines;
}

std::string headerValue(std::string_view block, std::string_view name)
{
    // The leading CR LF ties the match to a line start, so asking for Location does not find
    // Content-Location.
    const std::string pattern = "\r\n" + std::string(name) + ":";
    const size_t at = findIgnoringCase(block, pattern);
    if (at == std::string_view::npos)
        return {};
    const size_t start = at + pattern.size();
    const size_t end = block.find("\r\n", start);
    if (end == std::string_view::npos)
        return {};
    return std::string(support::trimLeadingBlanks(block.substr(start, end - start)));
}

std::string locationIn(std::string_view block)
{
    constexpr std::string_view marker = "Location:";
    const size_t at = findIgnoringCase(block, marker);
    if (at == std::string_view::npos)
        return {};
    const std::string_view rest = block.substr(at + marker.size());
    return std::string(support::trimBlanks(rest.substr(0, rest.find("\r\n"))));
}

std::string statusTextOf(std::string_view block)
{
    const std::string_view statusLine = block.substr(0, block.find("\r\n"));
    const size_t first = statusLine.find(' ');
    // In "HTTP/1.1 404 Not Found" the second space is at 12, which leaves "Not Found"; a line that
    // ends at the code, such as "HTTP/2 200", gives an empty text.
    const size_t second = first == std::string_view::npos ? first : statusLine.find(' ', first + 1);
    return second == std::string_view::npos ? std::string() : std::string(statusLine.substr(second + 1));
}

long long contentLengthOf(std::string_view block)
{
    constexpr std::string_view marker = "Content-Length:";
    const size_t at = findIgnoringCase(block, marker);
    if (at == std::string_view::npos)
        return 0;
    const size_t start = at + marker.size();
    const std::string value(block.substr(start, block.find("\r\n", start) - start));
    // atoll skips the blank after the colon and yields 0 for text that does not start with a
    // number.
    return std::max(0LL, std::atoll(value.c_str()));
}

} // namespace mirevan::web
