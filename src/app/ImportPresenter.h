#pragma once

#include <string>
#include <vector>

namespace mirevan::app {

class WindowToolkit;

// Fills the lesson list from a dropped link-list file: the list is emptied first, every lesson
// of the file becomes a row (serial number, link, cleaned file name), and a message tells success
// or the expected format. Several files dropped at once name no one file and import nothing.
void importLinkFile(WindowToolkit& toolkit, const std::vector<std::string>& paths);

} // namespace mirevan::app
