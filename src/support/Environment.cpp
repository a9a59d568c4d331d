/*
 * Looks up environment variables, treating an empty value as if it were unset.
 */
#include "support/Environment.h"

#include <cstdlib>

namespace mirevan::support {

const char* environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace mirevan::support
