#include "cli/JsonLine.h"

namespace mirevan::cli {

void writeJsonLine(std::ostream& out, const Json& event)
{
    // The schema's number follows the event's name, so that a reader sees both first.
    Json line;
    for (const auto& [key, value] : event.items()) {
        line[key] = value;
        if (key == "event")
            line["schema"] = jsonSchema;
    }
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

} // namespace mirevan::cli
