#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::convert {

// One lesson of a link list: its place among the accepted lines (1 for the first), its M3U8
// link as written, and its file name cleaned of the characters a file name cannot hold.
struct LinkListRow
{
    int serial;
    std::string link;
    std::string name;
};

// The lessons of a link-list file of "<M3U8 link>----<file name>" lines (CR LF or LF), in file
// order: a line with at least two pieces is a lesson, others are skipped. Nullopt when no line
// is: the file is not in that format. The file may be UTF-8 (with or without a byte-order mark),
// UTF-16 with a byte-order mark, or GBK; its text ends at its first zero character.
std::optional<std::vector<LinkListRow>> parseLinkList(std::string_view bytes);

} // namespace mirevan::convert
