#pragma once

#include <string>
#include <string_view>
#include <vector>

class WindowToolkit;

// Fills the lesson list from a dropped text file of "<M3U8 link>----<file name>" lines: the list
// is emptied first, every line with at least two pieces becomes a row (serial number, link,
// cleaned file name), and a message tells success or the expected format. Several files dropped
// at once name no one file and import nothing.
void importLinkFile(WindowToolkit& toolkit, const std::vector<std::string>& paths);

// The text of a link-list file: a UTF-8 byte-order mark is dropped, UTF-16 with a byte-order mark
// is decoded, valid UTF-8 is taken as it is and anything else is read as GBK; the text ends at
// its first zero character.
std::string linkListText(std::string_view bytes);
