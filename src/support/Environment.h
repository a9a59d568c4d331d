#pragma once

namespace mirevan::support {

// The value of the environment variable `name`; nullptr when it is unset or empty, which every
// reader of proxy and certificate settings takes alike.
const char* environmentValue(const char* name);

} // namespace mirevan::support
