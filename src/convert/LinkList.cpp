#include "convert/LinkList.h"

#include "support/AtomicFile.h"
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
        return utf8WithReplacement(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
        return utf16ToUtf8(bytes.substr(2), bytes[0] == '\xFE');
    return isValidUtf8(bytes) ? std::string(bytes) : gbkToUtf8(bytes);
}

} // namespace

std::string linkListErrorMessage(LinkListError error)
{
    switch (error) {
    case LinkListError::tooLarge:
        return "文件过大（超过 64 MiB），不是课程列表！";
    case LinkListError::zeroCharacter:
        return "文件含有空字符，不是文本文件！";
    case LinkListError::notRegularFile:
        return "不是普通文件，无法读取！";
    case LinkListError::unreadable:
    case LinkListError::noLesson:
        break;
    }
    return "格式：M3U8外链----文件名称";
}

LinkListResult parseLinkList(std::string_view bytes)
{
    const std::string text = linkListText(bytes);
    // Whatever follows a NUL would be lost to every program that reads the text: refused whole.
    if (text.find('\0') != std::string::npos)
        return {{}, LinkListError::zeroCharacter};
    std::vector<LinkListRow> rows;
    for (std::string_view line : support::splitText(text, "\n")) {
        // Lines end at CR LF or at a bare LF.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // "link----" has an empty name, as "link--------more" has: it takes its serial number.
        const size_t separator = line.find("----");
        if (separator == std::string_view::npos || separator == 0)
            continue;
        const std::string_view rest = line.substr(separator + 4);
        const int serial = static_cast<int>(rows.size()) + 1;
        rows.push_back({serial, std::string(line.substr(0, separator)),
            support::lessonFileName(rest.substr(0, rest.find("----")), serial)});
    }
    if (rows.empty())
        return {{}, LinkListError::noLesson};
    return {std::move(rows), std::nullopt};
}

LinkListResult readLinkList(const std::string& path)
{
    // One byte beyond the bound tells a file that is too large, without reading all of it.
    support::FileProblem problem = support::FileProblem::none;
    const std::optional<std::string> bytes = support::readWholeFile(path, &problem, maximumLinkListSize + 1);
    if (!bytes)
        return {{},
            problem == support::FileProblem::notRegularFile ? LinkListError::notRegularFile
                                                            : LinkListError::unreadable};
    if (bytes->size() > maximumLinkListSize)
        return {{}, LinkListError::tooLarge};
    return parseLinkList(*bytes);
}

} // namespace mirevan::convert
