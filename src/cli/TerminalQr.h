#pragma once

#include <string>
#include <string_view>

namespace mirevan::cli {

// The QR symbol of `text` for a terminal: two module rows per line drawn with the half blocks
// "▀", "▄" and "█" for dark modules, with a quiet zone of four modules all round. `colours`
// adds ANSI black-on-white so that the code reads the right way round on a dark terminal too.
// Empty when the text cannot be encoded.
std::string terminalQr(std::string_view text, bool colours);

} // namespace mirevan::cli
