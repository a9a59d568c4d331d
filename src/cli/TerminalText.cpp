/*
 * Copies text one character at a time, putting a visible escape in place of whatever a terminal
 * could act on.
 */
#include "cli/TerminalText.h"

#include "support/TextEncoding.h"

#include <cstdio>

namespace mirevan::cli {

std::string printable(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto [character, length] = support::decodeUtf8(text, at);
        // Stays empty for a character that may be shown as it is, which the choice below relies
        // on.
        char escape[16] = {};
        // Only the byte that does not decode is escaped; decoding resumes at the very next one.
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[at]));
            shown += escape;
            ++at;
            continue;
        }
        if (character < 0x20 || character == 0x7f)
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(character));
        else if (character >= 0x80 && character <= 0x9f)
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(character));
        if (escape[0] != '\0')
            shown += escape;
        else
            shown += text.substr(at, length);
        at += length;
    }
    return shown;
}

} // namespace mirevan::cli
