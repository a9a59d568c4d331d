// Takes arbitrary bytes as a config.ini, reads a value from it and writes one into it. A crash, a
// sanitizer report, or a value that does not read back as written is a finding.

#include "support/IniFile.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

using namespace mirevan::support;

namespace {

// One file for the whole run, in the system's temporary directory.
const std::string& iniPath()
{
    static const std::string path = [] {
        std::string name = "/tmp/mirevan-ini-fuzz-XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd >= 0)
            ::close(fd);
        return name;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is the value to write, without the spaces and tabs around it that a reader
    // drops; the whole input is the file as it was.
    std::string_view line = input.substr(0, std::min<size_t>(input.find('\n'), 64));
    const size_t first = line.find_first_not_of(" \t\r");
    line = first == std::string_view::npos ? std::string_view()
                                           : line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    const std::string value(line);

    std::ofstream(iniPath(), std::ios::binary | std::ios::trunc) << input;
    readIniValue(iniPath(), "账号", "cookie");
    if (writeIniValue(iniPath(), "账号", "cookie", value) && readIniValue(iniPath(), "账号", "cookie") != value)
        __builtin_trap();
    return 0;
}
