/*
 * Checks how a text becomes a QR bitmap: rendering, cropping to the symbol, the bytes of the BMP
 * file and the clamping of settings. Results are compared pixel by pixel, or read back with
 * readMonoBmp and decodeQr, so that a picture also has to give its text to an independent decoder.
 */
#include "account/QrBitmap.h"

#include "account/QrDecode.h"

#include <qrencode.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace mirevan::account;

namespace {

const std::string loginAddress = "http://127.0.0.1:8360/qr/scan?code=5d41402abc4b2a76b9719d911017c592";

// Cuts a square out of the image to compare with a cropped symbol; the square must lie inside the
// image.
MonoBitmap symbolAt(const MonoBitmap& image, int left, int top, int side)
{
    MonoBitmap part(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            part.setDark(x, y, image.isDark(left + x, top + y));
    return part;
}

} // namespace

TEST(QrBitmap, RendersTheCroppedSymbolAsAOneBitBmp)
{
    const std::vector<unsigned char> bmp = renderQrBitmap(loginAddress);
    const std::optional<MonoBitmap> symbol = readMonoBmp(bmp);
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->width, symbol->height);
    // No margin left: the finder patterns' corners are the bitmap's.
    EXPECT_TRUE(symbol->isDark(0, 0));
    EXPECT_TRUE(symbol->isDark(symbol->width - 1, 0));
    EXPECT_TRUE(symbol->isDark(0, symbol->height - 1));
    EXPECT_EQ(decodeQr(*symbol), loginAddress);

    // Exactly the symbol of the 400 × 400 image, white margin all round.
    const MonoBitmap image = renderQrImage(loginAddress);
    ASSERT_EQ(image.width, 400);
    const PixelPosition corner = findFirstDarkPixel(image);
    EXPECT_GT(corner.x, 0);
    EXPECT_EQ(corner.x, corner.y);
    EXPECT_EQ(symbolAt(image, corner.x, corner.y, symbol->width).dark, symbol->dark);
    EXPECT_LT(corner.x + symbol->width, 400);
}

TEST(QrBitmap, BmpRowsRunBottomUpInWholeWords)
{
    MonoBitmap bitmap(33, 2); // 33 pixels: a row takes two 32-bit words
    bitmap.setDark(0, 0);
    bitmap.setDark(31, 1);
    const std::vector<unsigned char> bmp = bmpFileBytes(bitmap);
    // 62 bytes come before the pixels: 14 for the file header, 40 for the bitmap header and 8 for
    // two palette entries. Each row takes (33 + 31) / 32 * 4 = 8 bytes.
    ASSERT_EQ(bmp.size(), 62u + 2 * 8);
    // The bottom row comes first; a set bit is white.
    EXPECT_EQ(std::vector<unsigned char>(bmp.begin() + 62, bmp.begin() + 70),
        (std::vector<unsigned char> {0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0, 0, 0}));
    // In row 0 the dark pixel 0 clears the top bit, giving 0x7F. Pixel 32 is white and sets the
    // top bit of the fifth byte; the padding after it stays 0.
    EXPECT_EQ(std::vector<unsigned char>(bmp.begin() + 70, bmp.end()),
        (std::vector<unsigned char> {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}));
    EXPECT_EQ(readMonoBmp(bmp)->dark, bitmap.dark);
}

TEST(QrBitmap, SideIsMeasuredToTheOuterFinderEdges)
{
    // A symbol drawn at (40, 40) with a side of 320 pixels (modules of 9 and 10 pixels): the
    // white between the finder patterns along the top row must not shorten the side.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(loginAddress.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
    ASSERT_TRUE(code);
    // Pixel x falls in module x * width / 320, rounded down: with a width of 33, x = 9 is in
    // module 0 and x = 10 in module 1. Only the lowest bit of a module byte is its colour, hence
    // the mask.
    MonoBitmap image(400, 400);
    for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 320; ++x)
            image.setDark(
                40 + x, 40 + y, code->data[(y * code->width / 320) * code->width + x * code->width / 320] & 1);

    EXPECT_EQ(findFirstDarkPixel(image).x, 40);
    EXPECT_EQ(findFirstDarkPixel(image).y, 40);
    const MonoBitmap symbol = cropQrSymbol(image);
    ASSERT_EQ(symbol.width, 320);
    ASSERT_EQ(symbol.height, 320);
    EXPECT_EQ(symbol.dark, symbolAt(image, 40, 40, 320).dark);
    EXPECT_EQ(decodeQr(*readMonoBmp(bmpFileBytes(symbol))), loginAddress);
}

TEST(QrBitmap, LongTextIsEncodedFromItsFirst120Bytes)
{
    std::string text = "https://shop.example.com/qr/scan?code=";
    // Each letter depends on its position, so a cut that is one byte off would show: position 119
    // holds p and position 120 holds q.
    while (text.size() < 130)
        text += static_cast<char>('a' + text.size() % 26);
    EXPECT_EQ(decodeQr(*readMonoBmp(renderQrBitmap(text))), text.substr(0, 120));
}

TEST(QrBitmap, SettingsOutOfRangeAreClamped)
{
    // Settings as given, then the ones they must act like: version 55 draws the same as 40, level
    // 9 as 4, appearance 0.9 as 0.26.
    struct Case
    {
        int version;
        int level;
        double appearance;
        int sameVersion;
        int sameLevel;
        double sameAppearance;
    };
    for (const Case& c :
        {Case {-3, 0, 0.15, 0, 0, 0.15}, Case {55, 0, 0.15, 40, 0, 0.15}, Case {0, -1, 0.15, 0, 0, 0.15},
            Case {0, 9, 0.15, 0, 4, 0.15}, Case {0, 0, 0.001, 0, 0, 0.02}, Case {0, 0, 0.9, 0, 0, 0.26}}) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.level << " " << c.appearance);
        EXPECT_EQ(renderQrImage(loginAddress, c.version, c.level, c.appearance).dark,
            renderQrImage(loginAddress, c.sameVersion, c.sameLevel, c.sameAppearance).dark);
    }
    // Each setting has its effect: a larger version, a stronger level, a wider margin.
    const MonoBitmap plain = renderQrImage(loginAddress);
    EXPECT_NE(renderQrImage(loginAddress, 40).dark, plain.dark);
    EXPECT_NE(renderQrImage(loginAddress, 0, 3).dark, plain.dark);
    EXPECT_GT(findFirstDarkPixel(renderQrImage(loginAddress, 0, 0, 0.26)).x, findFirstDarkPixel(plain).x);
    // The upper limits of version and level together with the lowest appearance still give a
    // symbol that can be cropped and read.
    EXPECT_EQ(decodeQr(cropQrSymbol(renderQrImage(loginAddress, 40, 4, 0.02))), loginAddress);
}

TEST(QrBitmap, NothingToEncodeGivesNoPicture)
{
    EXPECT_TRUE(renderQrBitmap("").empty());
    // An image with no dark pixel gives (0, 0), and cropping it gives a symbol of width 0.
    const PixelPosition corner = findFirstDarkPixel(MonoBitmap(400, 400));
    EXPECT_EQ(corner.x, 0);
    EXPECT_EQ(corner.y, 0);
    EXPECT_EQ(cropQrSymbol(MonoBitmap(400, 400)).width, 0);
}
