#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

namespace mirevan::cli {

using Json = nlohmann::ordered_json;

// The version of the events' form, in every event as "schema": raised when a field changes its
// meaning or goes, not when one is added.
inline constexpr int jsonSchema = 1;

// Writes one event of --json as a line of its own, at once, with "schema" after "event". Texts
// from outside that are not UTF-8 are written with U+FFFD rather than refused.
void writeJsonLine(std::ostream& out, const Json& event);

} // namespace mirevan::cli
