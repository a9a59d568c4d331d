#pragma once

#include <string>
#include <string_view>

namespace mirevan::cli {

// Text that came from outside (titles, links, the platform's messages) as it may be printed:
// control characters (C0, DEL and C1) and bytes that are not UTF-8 written as visible escapes
// ("\x1b", "\u009b"), as git and ls quote file names, so that no title can move the cursor,
// clear the screen, set the window's title or start a line of its own.
std::string printable(std::string_view text);

} // namespace mirevan::cli
