#include "support/TextEncoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace mirevan::support {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

class Converter
{
public:
    Converter(const char* to, const char* from)
        : handle_(::iconv_open(to, from))
    { }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter()
    {
        if (valid())
            ::iconv_close(handle_);
    }
    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle_; }

private:
    iconv_t handle_;
};

} // namespace

std::pair<char32_t, size_t> decodeUtf8(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    const size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4
        : lead >= 0xE0 && lead <= 0xEF                 ? 3
        : lead >= 0xC2 && lead <= 0xDF                 ? 2
                                                       : 0;
    if (length == 0 || at + length > text.size())
        return {0, 0};
    char32_t code = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {0, 0};
        code = code << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8 (RFC 3629).
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {code, length};
}

std::string_view untilZeroByte(std::string_view bytes)
{
    return bytes.substr(0, bytes.find('\0'));
}

std::string peerText(std::string_view bytes, bool declaredUtf8)
{
    bytes = untilZeroByte(bytes);
    if (declaredUtf8 || isValidUtf8(bytes))
        return utf8WithReplacement(bytes);
    return gbkToUtf8(bytes);
}

bool isValidUtf8(std::string_view bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = decodeUtf8(bytes, at).second;
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string utf8WithReplacement(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = decodeUtf8(bytes, at).second;
        if (length == 0) {
            text += replacementCharacter;
            ++at;
        } else {
            text += bytes.substr(at, length);
            at += length;
        }
    }
    return text;
}

namespace {

// Bytes in `charset` converted to UTF-8; bytes that are not of that charset become U+FFFD.
std::string toUtf8(std::string_view bytes, const char* charset, size_t unit)
{
    Converter converter("UTF-8", charset);
    if (!converter.valid())
        return utf8WithReplacement(bytes);
    std::string text;
    text.reserve(bytes.size() * 3 / 2 + 4);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = ::iconv(converter.get(), &in, &inLeft, &out, &outLeft);
        text.append(buffer, sizeof buffer - outLeft);
        if (result == static_cast<size_t>(-1) && errno != E2BIG) {
            // EILSEQ or a cut last character: replace one unit and go on.
            text += replacementCharacter;
            const size_t skipped = std::min(unit, inLeft);
            in += skipped;
            inLeft -= skipped;
            ::iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    return text;
}

} // namespace

std::string gbkToUtf8(std::string_view bytes)
{
    return toUtf8(bytes, "CP936", 1);
}

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian)
{
    return toUtf8(bytes, bigEndian ? "UTF-16BE" : "UTF-16LE", 2);
}

} // namespace mirevan::support
