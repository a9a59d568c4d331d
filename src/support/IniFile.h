#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mirevan::support {

// Single values of an INI file ("[section]" lines followed by "key=value" lines), read and written
// the way the Windows profile functions do it: section and key names are compared without regard
// to ASCII case and blanks around names and values do not count. A rewrite changes only the one
// line it sets and keeps everything else of the file byte for byte.

// The value, or empty text when the file, the section or the key is missing.
// config.ini in `configDirectory` (beside the executable, or the XDG config directory): the
// program's one settings file.
std::string configIniPath(const std::string& configDirectory);

std::string readIniValue(const std::string& path, const std::string& section, const std::string& key);

// Sets the value, adding the key, and the section, when they are missing. The file is replaced
// atomically by one readable by its owner alone; false, with the file unchanged, when it cannot
// be read or written or when a name or the value holds a line end.
bool writeIniValue(
    const std::string& path, const std::string& section, const std::string& key, const std::string& value);
// Sets several values of one section as writeIniValue sets one, in one replacement of the file:
// all of them or none.
bool writeIniValues(const std::string& path, const std::string& section,
    const std::vector<std::pair<std::string, std::string>>& values);

} // namespace mirevan::support
