#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::support {

// The text rules that the web layer shares. Texts are UTF-8, and every search works on bytes:
// a valid UTF-8 needle can only match at a character boundary of a valid UTF-8 text, so no
// search ever matches inside a multi-byte character.

// Blanks are the ASCII space and the ideographic space U+3000; tabs, CR and LF are not blanks.
std::string_view trimBlanks(std::string_view text);
std::string_view trimLeadingBlanks(std::string_view text);
std::string removeBlanks(std::string_view text);

// Position of `needle` at or after `from`, letters compared without regard to ASCII case;
// npos when absent.
size_t findIgnoringCase(std::string_view text, std::string_view needle, size_t from = 0);
bool containsIgnoringCase(std::string_view text, std::string_view needle);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The pieces between separators. Adjacent separators and a leading one give empty pieces; a
// trailing separator gives no trailing empty piece; an empty text gives no pieces.
std::vector<std::string_view> splitText(std::string_view text, std::string_view separator);

std::string toUpperAscii(std::string_view text);

// A number as printf's "%.13g" writes it, with a three-digit exponent: 9004, 0.5,
// 1.234567890123e+013. This is how the program turns numbers into text.
std::string formatNumber(double number);

// A time span as a clock shows it: "4:05", or "1:02:03" from an hour on.
std::string clockText(std::chrono::seconds span);

// A number of bytes as a person reads it, in units of 1024: "512 B", "3.2 KB", "45.0 MB",
// "1.2 GB".
std::string byteSizeText(double bytes);

// The ASCII control characters: U+0000 to U+001F and U+007F.
bool isControlCharacter(char c);
bool hasControlCharacter(std::string_view text);

// Replaces each of \ / : * ? " < > | and the control characters (U+0000 to U+001F, U+007F and
// U+0080 to U+009F) in a file name by "-"; every other character stays.
std::string sanitizeFileName(std::string_view name);

// Whether a C1 control character (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) starts at `at`.
bool startsC1Control(std::string_view text, size_t at);

// The decimal number at the start of `text`, which then starts after it; nullopt, and `text` as
// it was, when none starts there or it is too large.
std::optional<std::uint64_t> takeDecimal(std::string_view& text);

// How the names of the files the program keeps beside the lessons begin (the record of completed
// lessons, temporary files); no lesson's name begins so.
inline constexpr std::string_view ownFilePrefix = ".mirevan-";

// The file name of lesson number `serial` called `name`: the name cleaned as above, or the serial
// number where that leaves no name of its own ("", "." or "..": no file, a hidden one, the folder).
// A name that would begin like the program's own files (in any case) begins with "-" instead.
std::string lessonFileName(std::string_view name, int serial);

// Searches that find exact byte sequences, as the transcoder's output is read.
// The text between the first `left` and the first `right` after it; empty when either is
// missing or they touch.
std::string textBetween(std::string_view text, std::string_view left, std::string_view right);
// The text before the first `marker`; empty when it is missing or at the start.
std::string textBefore(std::string_view text, std::string_view marker);
// The text after the last `marker`; empty when it is missing.
std::string textAfterLast(std::string_view text, std::string_view marker);

} // namespace mirevan::support
