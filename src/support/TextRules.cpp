/*
 * Trims, searches, splits, formats and cleans text byte by byte, keeping no state between calls.
 * Trimming and splitting return views into the caller's buffer, which must outlive them; the other
 * text results are strings of their own. The blank rules rest on blankAt() and blankBefore(), the
 * comparisons on findIgnoringCase(), and lessonFileName() on sanitizeFileName().
 */
#include "support/TextRules.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace mirevan::support {

namespace {

// Three bytes long, so blanks are skipped by their length, not one byte at a time.
constexpr std::string_view ideographicSpace = "\xE3\x80\x80";

// Bytes outside A to Z, those of multi-byte characters included, come back unchanged.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the blank that starts at `at`, 0 when none does.
size_t blankAt(std::string_view text, size_t at)
{
    // Reads without a bounds check, so `at` must be below text.size().
    if (text[at] == ' ')
        return 1;
    return text.substr(at).starts_with(ideographicSpace) ? ideographicSpace.size() : 0;
}

// The length of the blank that ends just before `end`, 0 when none does.
size_t blankBefore(std::string_view text, size_t end)
{
    // `end` must be at least 1; the loop in trimBlanks() sees to that.
    if (text[end - 1] == ' ')
        return 1;
    return text.substr(0, end).ends_with(ideographicSpace) ? ideographicSpace.size() : 0;
}

} // namespace

std::string_view trimLeadingBlanks(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t blank = blankAt(text, begin);
        if (blank == 0)
            break;
        begin += blank;
    }
    return text.substr(begin);
}

std::string_view trimBlanks(std::string_view text)
{
    // An all-blank text is empty after this, and the loop below does not run.
    text = trimLeadingBlanks(text);
    size_t end = text.size();
    while (end > 0) {
        const size_t blank = blankBefore(text, end);
        if (blank == 0)
            break;
        end -= blank;
    }
    return text.substr(0, end);
}

std::string removeBlanks(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    // Has no step of its own, because a blank takes one or three bytes and anything else moves on
    // by one.
    for (size_t at = 0; at < text.size();) {
        const size_t blank = blankAt(text, at);
        if (blank > 0) {
            at += blank;
        } else {
            result.push_back(text[at]);
            ++at;
        }
    }
    return result;
}

size_t findIgnoringCase(std::string_view text, std::string_view needle, size_t from)
{
    if (needle.size() > text.size())
        return std::string_view::npos;
    // The last start tried is 6 for a 10-byte text and a 4-byte needle. An empty needle matches at
    // `from` itself, as long as that is not past the end.
    for (size_t at = from; at + needle.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < needle.size() && lowerAscii(text[at + i]) == lowerAscii(needle[i]))
            ++i;
        if (i == needle.size())
            return at;
    }
    return std::string_view::npos;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle)
{
    return findIgnoringCase(text, needle) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // With equal sizes, a match at 0 covers both texts whole; two empty texts are equal.
    return a.size() == b.size() && findIgnoringCase(a, b) == 0;
}

std::vector<std::string_view> splitText(std::string_view text, std::string_view separator)
{
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    // The separator must not be empty, or `begin` would never advance. For "a;b;" `begin` reaches
    // 4, the size, after "b", so no empty piece follows.
    while (begin < text.size()) {
        const size_t at = text.find(separator, begin);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(begin));
            break;
        }
        pieces.push_back(text.substr(begin, at - begin));
        begin = at + separator.size();
    }
    return pieces;
}

std::string toUpperAscii(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

std::string clockText(std::chrono::seconds span)
{
    const long long seconds = span.count();
    char text[32];
    // 3723 seconds give 3723 / 3600 = 1, 62 % 60 = 2 and 3723 % 60 = 3: "1:02:03".
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

std::string byteSizeText(double bytes)
{
    constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    char text[32];
    // From 1023.5 on, "%.0f" would round up to "1024 B"; such sizes become "1.0 KB" instead.
    // Negative sizes show as "0 B".
    if (bytes < 1023.5) {
        std::snprintf(text, sizeof text, "%.0f B", std::max(bytes, 0.0));
        return text;
    }
    size_t unit = 0;
    // 1023.95 is where one decimal would round to "1024.0". 1048576 bytes become 1024 KB, so one
    // more step gives "1.0 MB". TB is the last unit, however large the number.
    for (bytes /= 1024; bytes >= 1023.95 && unit + 1 < std::size(units); bytes /= 1024)
        ++unit;
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

std::string formatNumber(double number)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.13g", number);
    std::string text = buffer;
    const size_t e = text.find('e');
    // Skips the "e" and the sign, then pads: "1e+20" has two digits from position 3 and becomes
    // "1e+020". Texts without an exponent stay as they are.
    if (e != std::string::npos && e + 2 < text.size()) {
        const size_t digits = text.size() - (e + 2);
        if (digits < 3)
            text.insert(e + 2, 3 - digits, '0');
    }
    return text;
}

bool isControlCharacter(char c)
{
    // Where char is signed, bytes from 0x80 on would be negative without the cast and count as
    // below 0x20.
    return static_cast<unsigned char>(c) < 0x20 || c == '\x7F';
}

bool hasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), isControlCharacter);
}

std::string sanitizeFileName(std::string_view name)
{
    // In UTF-8 these ASCII bytes never occur inside another character, so a byte replacement is
    // the character replacement of the file-name pattern.
    std::string result;
    result.reserve(name.size());
    for (size_t at = 0; at < name.size(); ++at) {
        const char c = name[at];
        switch (c) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            result += '-';
            // Goes on with the for loop, past the control-character tests below the switch.
            continue;
        default:
            break;
        }
        // Control characters make names that no file manager shows as they are; the C1 ones
        // (C2 80 to C2 9F in UTF-8) are read by some terminals as commands.
        if (isControlCharacter(c)) {
            result += '-';
        } else if (startsC1Control(name, at)) {
            result += '-';
            // Skips the second byte too, so the two-byte character becomes a single "-".
            ++at;
        } else {
            result += c;
        }
    }
    return result;
}

bool startsC1Control(std::string_view text, size_t at)
{
    // The size is tested first, so a C2 as the last byte causes no read past the end.
    return at + 1 < text.size() && text[at] == '\xC2' && static_cast<unsigned char>(text[at + 1]) >= 0x80
        && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

std::optional<std::uint64_t> takeDecimal(std::string_view& text)
{
    std::uint64_t value = 0;
    // Takes no leading blank or sign: "42px" gives 42 and leaves "px", while " 42" and "+42" give
    // nullopt. `text` is shortened only after the error test.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return value;
}

std::string lessonFileName(std::string_view name, int serial)
{
    std::string cleaned = sanitizeFileName(name);
    if (cleaned.empty() || cleaned == "." || cleaned == "..")
        return std::to_string(serial);
    // substr() stops at the end of a short name, which then differs in size and does not match.
    // ".Mirevan-x" becomes "-Mirevan-x".
    if (equalsIgnoringCase(std::string_view(cleaned).substr(0, ownFilePrefix.size()), ownFilePrefix))
        cleaned.front() = '-';
    return cleaned;
}

std::string textBetween(std::string_view text, std::string_view left, std::string_view right)
{
    const size_t start = text.find(left);
    if (start == std::string_view::npos)
        return {};
    // Searching behind `left` lets the same marker serve on both sides: a"b"c between quotes gives
    // b.
    const size_t from = start + left.size();
    const size_t end = text.find(right, from);
    if (end == std::string_view::npos)
        return {};
    return std::string(text.substr(from, end - from));
}

std::string textBefore(std::string_view text, std::string_view marker)
{
    const size_t at = text.find(marker);
    return at == std::string_view::npos ? std::string() : std::string(text.substr(0, at));
}

std::string textAfterLast(std::string_view text, std::string_view marker)
{
    // "a/b/c" with "/" gives "c". A marker at the very end gives empty text, just like a missing
    // one.
    const size_t at = text.rfind(marker);
    return at == std::string_view::npos ? std::string() : std::string(text.substr(at + marker.size()));
}

} // namespace mirevan::support
