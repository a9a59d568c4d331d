#pragma once

#include <string>
#include <string_view>

// Conversions for bytes that come from outside. Inside the program texts are UTF-8.

// The bytes up to the first zero byte: how bytes are taken as text.
std::string_view untilZeroByte(std::string_view bytes);

bool isValidUtf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8WithReplacement(std::string_view bytes);

// GBK (code page 936) bytes converted to UTF-8; bytes that are not GBK become U+FFFD.
std::string gbkToUtf8(std::string_view bytes);
