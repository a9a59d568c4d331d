/*
 * Turns a text into the bytes of a monochrome BMP that holds its QR symbol without a margin. The
 * symbol is first drawn by libqrencode's module map onto a fixed square image, then cut out by
 * looking for its dark corners, and last written row by row as a file. A text that cannot be
 * encoded leaves the image white, the cut-out empty and the byte vector empty, so callers learn of
 * a failure from the empty result alone.
 */
#include "account/QrBitmap.h"

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace mirevan::account {

namespace {

constexpr int imageSide = 400;
constexpr size_t maximumTextBytes = 120;

// Within [low, high]; a value closer to a bound than the tolerance stays as it is.
double clampWithTolerance(double value, double low, double high)
{
    constexpr double tolerance = 0.0000001;
    // With bounds 0.02 and 0.26, 0.3 becomes 0.26, while 0.26000005 is within the tolerance and
    // passes unchanged.
    if (value < low - tolerance)
        return low;
    if (value > high + tolerance)
        return high;
    return value;
}

// Appends the lowest `size` bytes of `value`, lowest first, as BMP fields need on any host: 3780
// (0x0EC4) in four bytes becomes C4 0E 00 00.
void putLittleEndian(std::vector<unsigned char>& bytes, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

} // namespace

MonoBitmap::MonoBitmap(int width, int height)
    : width(width)
    , height(height)
    , dark(static_cast<size_t>(width) * height, 0)
{ }

MonoBitmap renderQrImage(std::string_view text, int version, int level, double appearance)
{
    text = text.substr(0, maximumTextBytes);
    version = std::clamp(version, 0, 40);
    level = std::clamp(level, 0, 4);
    appearance = clampWithTolerance(appearance, 0.02, 0.26);

    MonoBitmap image(imageSide, imageSide);
    // libqrencode has four levels; the fifth is its strongest.
    const auto ecLevel = static_cast<QRecLevel>(std::min(level, static_cast<int>(QR_ECLEVEL_H)));
    // A version too small for the text is raised by the encoder.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
        QRcode_encodeData(
            static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), version, ecLevel),
        &QRcode_free);
    // The encoder returns null on failure; the white image then stands for "no symbol" in the
    // steps that follow.
    if (!symbol || symbol->width <= 0)
        return image;

    // `appearance` covers both margins, so each gets half. For 0.15 that is 30 pixels, and a
    // symbol of 21 modules gets 340 / 21 = 16 pixels a module.
    const int margin = static_cast<int>(std::lround(imageSide * appearance / 2));
    const int module = std::max(1, (imageSide - 2 * margin) / symbol->width);
    // The division above leaves pixels over, so the symbol is centred by its real size: (400 -
    // 336) / 2 = 32 on each side.
    const int offset = std::max(0, (imageSide - symbol->width * module) / 2);
    for (int row = 0; row < symbol->width; ++row) {
        for (int column = 0; column < symbol->width; ++column) {
            // The lowest bit of a libqrencode module is its colour; the higher bits tell what the
            // module is for and must not count.
            if ((symbol->data[row * symbol->width + column] & 1) == 0)
                continue;
            for (int y = offset + row * module; y < std::min(imageSide, offset + (row + 1) * module); ++y) {
                for (int x = offset + column * module; x < std::min(imageSide, offset + (column + 1) * module); ++x)
                    image.setDark(x, y);
            }
        }
    }
    return image;
}

PixelPosition findFirstDarkPixel(const MonoBitmap& bitmap)
{
    // Columns form the outer loop, so the result is the topmost dark pixel of the leftmost column
    // that has one. In a QR symbol this is the outer corner of the top-left finder pattern.
    for (int x = 0; x < bitmap.width; ++x) {
        for (int y = 0; y < bitmap.height; ++y) {
            if (bitmap.isDark(x, y))
                return {x, y};
        }
    }
    return {};
}

MonoBitmap cropQrSymbol(const MonoBitmap& image)
{
    const auto [x0, y0] = findFirstDarkPixel(image);
    // Not broken off at the first white pixel: the white between the finder patterns along the
    // top row and the left column must not shorten the side.
    int side = 0;
    // `i` is a side length to try, and the last one whose two end pixels are both dark wins. With
    // 21 modules of 16 pixels that is 336, where the top-right and bottom-left finder patterns
    // end. In a white image no length matches and the side stays 0.
    for (int i = 1; x0 + i - 1 < image.width && y0 + i - 1 < image.height; ++i) {
        if (image.isDark(x0 + i - 1, y0) && image.isDark(x0, y0 + i - 1))
            side = i;
    }
    MonoBitmap symbol(side, side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x)
            symbol.setDark(x, y, image.isDark(x0 + x, y0 + y));
    }
    return symbol;
}

std::vector<unsigned char> bmpFileBytes(const MonoBitmap& bitmap)
{
    if (bitmap.width <= 0 || bitmap.height <= 0)
        return {};
    // Rows of whole 32-bit words, stored from the bottom up.
    const std::uint32_t rowBytes = (static_cast<std::uint32_t>(bitmap.width) + 31) / 32 * 4;
    // A width of 336 takes 11 words, or 44 bytes a row, so 336 rows take 14784 bytes, and with the
    // 62 header bytes the file has 14846.
    const std::uint32_t pixelBytes = rowBytes * static_cast<std::uint32_t>(bitmap.height);
    constexpr std::uint32_t headerBytes = 14 + 40 + 2 * 4;

    std::vector<unsigned char> bytes;
    bytes.reserve(headerBytes + pixelBytes);
    bytes.push_back('B');
    bytes.push_back('M');
    putLittleEndian(bytes, headerBytes + pixelBytes, 4);
    putLittleEndian(bytes, 0, 4);
    // Where the pixels begin, right after the two headers and the palette.
    putLittleEndian(bytes, headerBytes, 4);
    putLittleEndian(bytes, 40, 4); // BITMAPINFOHEADER
    putLittleEndian(bytes, static_cast<std::uint32_t>(bitmap.width), 4);
    // A positive height declares the rows as stored from the bottom up, which the loop below must
    // match.
    putLittleEndian(bytes, static_cast<std::uint32_t>(bitmap.height), 4);
    putLittleEndian(bytes, 1, 2); // planes
    putLittleEndian(bytes, 1, 2); // bits per pixel
    putLittleEndian(bytes, 0, 4); // no compression
    putLittleEndian(bytes, pixelBytes, 4);
    putLittleEndian(bytes, 3780, 4); // 96 dots per inch
    putLittleEndian(bytes, 3780, 4);
    putLittleEndian(bytes, 2, 4); // colours in the palette
    putLittleEndian(bytes, 0, 4);
    putLittleEndian(bytes, 0x000000, 4); // 0: black
    putLittleEndian(bytes, 0xFFFFFF, 4); // 1: white

    for (int y = bitmap.height - 1; y >= 0; --y) {
        std::vector<unsigned char> row(rowBytes, 0);
        for (int x = 0; x < bitmap.width; ++x) {
            // A set bit selects palette entry 1, white, so dark pixels and row padding stay 0. The
            // leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
            if (!bitmap.isDark(x, y))
                row[static_cast<size_t>(x) / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        }
        bytes.insert(bytes.end(), row.begin(), row.end());
    }
    return bytes;
}

std::vector<unsigned char> renderQrBitmap(std::string_view text, int version, int level, double appearance)
{
    return bmpFileBytes(cropQrSymbol(renderQrImage(text, version, level, appearance)));
}

} // namespace mirevan::account
