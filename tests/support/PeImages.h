/*
 * Loads the test DLLs and programs as raw bytes and finds header fields in them, so that a test
 * can read or patch one. Each offset builds on the one before: the field at 0x3c leads to the NT
 * headers, and these to the optional header, its data directories and the section table. The put
 * functions overwrite bytes in place and never resize the image.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace mirevan::support::test {

// The PE32 images built for the loader's tests (tests/support/pe), and offsets into them.
using Image = std::vector<std::byte>;

inline Image readPeImage(const std::string& name)
{
    std::ifstream file(std::string(MIREVAN_PE_IMAGES) + "/" + name, std::ios::binary);
    const std::vector<char> bytes {std::istreambuf_iterator<char>(file), {}};
    const auto* begin = reinterpret_cast<const std::byte*>(bytes.data());
    return Image(begin, begin + bytes.size());
}

// Little-endian whatever the host; the caller must see that four bytes exist from `at` on, as
// nothing here checks it.
inline std::uint32_t get32(std::span<const std::byte> bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= std::to_integer<std::uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

inline void put32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::byte>(value >> (8 * i));
}

inline void put16(std::span<std::byte> bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::byte>(value);
    bytes[at + 1] = static_cast<std::byte>(value >> 8);
}

// Offsets of header fields.
inline std::size_t ntHeaders(const Image& image)
{
    return get32(image, 0x3c);
}
inline std::size_t optionalHeader(const Image& image)
{
    // 4 bytes of signature and 20 of file header come first.
    return ntHeaders(image) + 24;
}
inline std::size_t dataDirectory(const Image& image, int index)
{
    return optionalHeader(image) + 96 + 8 * index;
}
inline std::size_t sectionHeader(const Image& image, int index)
{
    // 248 is 24 plus the 224 bytes of a PE32 optional header with 16 directories; section 1 starts
    // 288 bytes after the NT headers.
    return ntHeaders(image) + 248 + 40 * index;
}

constexpr int exportDirectory = 0;
constexpr int importDirectory = 1;
constexpr int relocationDirectory = 5;

// The file offset of the byte at `rva`, found through the section table.
inline std::size_t fileOffset(const Image& image, std::uint32_t rva)
{
    // The section count has 16 bits; the cast drops the upper half, which belongs to the next
    // field.
    const std::uint16_t sections = static_cast<std::uint16_t>(get32(image, ntHeaders(image) + 6));
    for (int i = 0; i < sections; ++i) {
        const std::size_t header = sectionHeader(image, i);
        const std::uint32_t start = get32(image, header + 12);
        // Only bytes with file data match, so an address in a section's zero-filled tail gives 0,
        // like one outside the sections.
        if (rva >= start && rva < start + get32(image, header + 16))
            return get32(image, header + 20) + (rva - start);
    }
    return 0;
}

} // namespace mirevan::support::test
