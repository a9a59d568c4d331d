#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace mirevan::account {

// A black-and-white picture, row by row from the top.
struct MonoBitmap
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> dark; // 1 for a black pixel

    MonoBitmap() = default;
    MonoBitmap(int width, int height); // all white
    bool isDark(int x, int y) const { return dark[static_cast<size_t>(y) * width + x] != 0; }
    void setDark(int x, int y, bool value = true) { dark[static_cast<size_t>(y) * width + x] = value ? 1 : 0; }
};

struct PixelPosition
{
    int x = 0;
    int y = 0;
};

// The QR symbol of `text` in black on white, with white space around it, on a 400 × 400 image.
// The text is cut to its first 120 bytes; `version` (0: the smallest that holds the text) is
// kept within 0 to 40, `level` (error correction, L, M, Q, H, H) within 0 to 4, and
// `appearance`, the share of the side left as margin, within 0.02 to 0.26.
MonoBitmap renderQrImage(std::string_view text, int version = 0, int level = 0, double appearance = 0.15);

// The first black pixel going down each column from the left; (0, 0) when there is none.
PixelPosition findFirstDarkPixel(const MonoBitmap& bitmap);

// The symbol alone: from its top-left corner, a square as wide as the longest stretch along
// which both its top row and its left column end in black (the outer edges of the other two
// finder patterns). Empty when the image has no black pixel.
MonoBitmap cropQrSymbol(const MonoBitmap& image);

// The bytes of a BMP file of the bitmap, 1 bit per pixel; empty for an empty bitmap.
std::vector<unsigned char> bmpFileBytes(const MonoBitmap& bitmap);

// The cropped symbol of `text` as BMP file bytes: what the login shows for its QR code.
std::vector<unsigned char> renderQrBitmap(
    std::string_view text, int version = 0, int level = 0, double appearance = 0.15);

} // namespace mirevan::account
