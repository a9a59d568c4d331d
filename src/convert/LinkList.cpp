#include "convert/LinkList.h"

#include "support/TextEncoding.h"
#include "support/TextRules.h"

namespace mirevan::convert {

namespace {

// A UTF-8 byte-order mark is dropped, UTF-16 with a byte-order mark is decoded, valid UTF-8 is
// taken as it is and anything else is read as GBK.
std::string linkListText(std::string_view bytes)
{
    using namespace support;
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return utf8WithReplacement(untilZeroByte(bytes.substr(3)));
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        const std::string text = utf16ToUtf8(bytes.substr(2), bytes[0] == '\xFE');
        return std::string(untilZeroByte(text));
    }
    bytes = untilZeroByte(bytes);
    return isValidUtf8(bytes) ? std::string(bytes) : gbkToUtf8(bytes);
}

} // namespace

std::optional<std::vector<LinkListRow>> parseLinkList(std::string_view bytes)
{
    std::vector<LinkListRow> rows;
    const std::string text = linkListText(bytes);
    for (std::string_view line : support::splitText(text, "\n")) {
        // Lines end at CR LF or at a bare LF.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const auto pieces = support::splitText(line, "----");
        if (pieces.size() < 2)
            continue;
        rows.push_back(
            {static_cast<int>(rows.size()) + 1, std::string(pieces[0]), support::sanitizeFileName(pieces[1])});
    }
    if (rows.empty())
        return std::nullopt;
    return rows;
}

} // namespace mirevan::convert
