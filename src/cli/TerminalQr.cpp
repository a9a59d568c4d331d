/*
 * Encodes the text with libqrencode at the lowest error correction level, which keeps the symbol
 * small, and draws it two module rows to a line.
 */
#include "cli/TerminalQr.h"

#include <qrencode.h>

#include <memory>

namespace mirevan::cli {

std::string terminalQr(std::string_view text, bool colours)
{
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
        QRcode_encodeData(
            static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L),
        &QRcode_free);
    if (!symbol || symbol->width <= 0)
        return {};
    constexpr int quietZone = 4;
    const int modules = symbol->width;
    const int side = modules + 2 * quietZone;
    // Takes coordinates that include the quiet zone; whatever lies outside the symbol counts as
    // light.
    const auto dark = [&](int x, int y) {
        x -= quietZone;
        y -= quietZone;
        return x >= 0 && y >= 0 && x < modules && y < modules && (symbol->data[y * modules + x] & 1) != 0;
    };
    std::string lines;
    // A symbol's width is odd, so side is too: 21 modules give 29 rows and 15 lines, and the last
    // line's lower half, row 29, is light.
    for (int y = 0; y < side; y += 2) {
        if (colours)
            lines += "\x1b[30;107m";
        for (int x = 0; x < side; ++x) {
            const bool top = dark(x, y);
            const bool bottom = dark(x, y + 1);
            lines += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
        }
        if (colours)
            lines += "\x1b[0m";
        lines += '\n';
    }
    return lines;
}

} // namespace mirevan::cli
