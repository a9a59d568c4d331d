#pragma once

#include "account/QrBitmap.h"

#include <zbar.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The 1-bit BMP file as the program writes it (black, white palette), read back pixel by pixel;
// nothing when it is not one.
inline std::optional<mirevan::account::MonoBitmap> readMonoBmp(const std::vector<unsigned char>& bytes)
{
    const auto number = [&](size_t at, int size) {
        std::uint32_t value = 0;
        for (int i = size - 1; i >= 0; --i)
            value = (value << 8) | bytes.at(at + i);
        return value;
    };
    if (bytes.size() < 62 || bytes[0] != 'B' || bytes[1] != 'M' || number(2, 4) != bytes.size() || number(28, 2) != 1
        || number(30, 4) != 0 || number(54, 4) != 0 || (number(58, 4) & 0xFFFFFF) != 0xFFFFFF)
        return std::nullopt;
    const int width = static_cast<int>(number(18, 4));
    const int height = static_cast<int>(number(22, 4));
    const size_t rowBytes = (static_cast<size_t>(width) + 31) / 32 * 4;
    const size_t pixels = number(10, 4);
    if (pixels + rowBytes * height != bytes.size())
        return std::nullopt;
    mirevan::account::MonoBitmap bitmap(width, height);
    for (int y = 0; y < height; ++y) {
        const size_t row = pixels + rowBytes * (height - 1 - y); // stored bottom-up
        for (int x = 0; x < width; ++x)
            bitmap.setDark(x, y, (bytes[row + x / 8] & (0x80 >> (x % 8))) == 0);
    }
    return bitmap;
}

// The text of the QR symbol in the bitmap, as zbar reads it (with a quiet zone added around);
// empty when it finds none.
inline std::string decodeQr(const mirevan::account::MonoBitmap& bitmap)
{
    constexpr int border = 32;
    const int width = bitmap.width + 2 * border;
    const int height = bitmap.height + 2 * border;
    std::vector<unsigned char> grey(static_cast<size_t>(width) * height, 255);
    for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
            if (bitmap.isDark(x, y))
                grey[static_cast<size_t>(y + border) * width + x + border] = 0;
        }
    }
    using namespace zbar; // C++ puts zbar's C interface in a namespace
    const std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(
        zbar_image_scanner_create(), &zbar_image_scanner_destroy);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    const std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> image(zbar_image_create(), &zbar_image_destroy);
    constexpr unsigned long grey8 = 'Y' | ('8' << 8) | ('0' << 16) | (static_cast<unsigned long>('0') << 24); // Y800
    zbar_image_set_format(image.get(), grey8);
    zbar_image_set_size(image.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    zbar_image_set_data(image.get(), grey.data(), grey.size(), nullptr);
    if (zbar_scan_image(scanner.get(), image.get()) <= 0)
        return {};
    return zbar_symbol_get_data(zbar_image_first_symbol(image.get()));
}
