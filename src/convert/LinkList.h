#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::convert {

// One lesson of a link list: its place among the accepted lines (1 for the first), its M3U8
// link as written, and its file name cleaned of the characters a file name cannot hold (the
// serial number when no name of its own is left: see lessonFileName).
struct LinkListRow
{
    int serial;
    std::string link;
    std::string name;
};

// Why a link list gives no lessons.
enum class LinkListError
{
    unreadable,
    notRegularFile, // a FIFO, a device or a directory
    tooLarge, // beyond maximumLinkListSize: no list of lessons is that long
    zeroCharacter, // it holds a NUL character: not a text file
    noLesson, // no line of the form "<M3U8 link>----<file name>"
};

constexpr size_t maximumLinkListSize = 64 << 20;

// The lessons of a link list, or why there are none.
struct LinkListResult
{
    std::vector<LinkListRow> rows; // empty when there is an error
    std::optional<LinkListError> error;
};

// What the user is told when a link list gives no lessons.
std::string linkListErrorMessage(LinkListError error);

// The lessons of a link-list file's bytes: lines "<M3U8 link>----<file name>" ending in CR LF or
// LF, in file order. A line with a link before its first "----" is a lesson; others are skipped.
// The file may be UTF-8 (with or without a byte-order mark), UTF-16 with a byte-order mark, or
// GBK.
LinkListResult parseLinkList(std::string_view bytes);
// The same for the file at `path`.
LinkListResult readLinkList(const std::string& path);

} // namespace mirevan::convert
