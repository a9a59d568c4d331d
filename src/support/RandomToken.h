#pragma once

#include <cstddef>
#include <string>

namespace mirevan::support {

// `digits` hexadecimal digits from the system's random source: a name or token nobody can guess.
std::string randomHex(size_t digits);

} // namespace mirevan::support
