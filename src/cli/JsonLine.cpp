#include "cli/JsonLine.h"

namespace mirevan::cli {

void writeJsonLine(std::ostream& out, const Json& event)
{
    out << event.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

} // namespace mirevan::cli
