#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

namespace mirevan::cli {

using Json = nlohmann::ordered_json;

// Writes one event of --json as a line of its own, at once. Texts from outside that are not
// UTF-8 are written with U+FFFD rather than refused.
void writeJsonLine(std::ostream& out, const Json& event);

} // namespace mirevan::cli
