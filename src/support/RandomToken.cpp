#include "support/RandomToken.h"

#include <random>

namespace mirevan::support {

std::string randomHex(size_t digits)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device source; // /dev/urandom on Linux
    std::string text;
    for (size_t i = 0; i < digits; ++i)
        text += hex[source() % 16];
    return text;
}

} // namespace mirevan::support
