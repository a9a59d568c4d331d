#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace mirevan::support {

// Conversions for bytes that come from outside. Inside the program texts are UTF-8.

// The bytes up to the first zero byte: how bytes are taken as text.
std::string_view untilZeroByte(std::string_view bytes);

// The code point of the UTF-8 sequence at `at` and its length; length 0 where none starts.
std::pair<char32_t, size_t> decodeUtf8(std::string_view text, size_t at);

bool isValidUtf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8WithReplacement(std::string_view bytes);

// A peer's bytes taken as text: up to the first zero byte; UTF-8 when declared so or when they
// read as UTF-8 (invalid sequences replaced), otherwise decoded from GBK, older servers' default.
std::string peerText(std::string_view bytes, bool declaredUtf8 = false);

// GBK (code page 936) bytes converted to UTF-8; bytes that are not GBK become U+FFFD.
std::string gbkToUtf8(std::string_view bytes);

// UTF-16 bytes (without byte-order mark) converted to UTF-8; bad units become U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);

} // namespace mirevan::support
