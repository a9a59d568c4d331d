/*
 * Turns the bytes of a dropped link list into rows of the lesson table. The bytes are decoded to
 * UTF-8 text first, then split into lines and pieces. The table itself holds the result, and its
 * row count at the end decides which message is shown.
 */
#include "convert/LinkListImport.h"

#include "support/AtomicFile.h"
#include "support/RegexObject.h"
#include "support/TextEncoding.h"
#include "support/TextRules.h"
#include "support/WindowToolkit.h"

std::string linkListText(std::string_view bytes)
{
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return utf8WithReplacement(untilZeroByte(bytes.substr(3)));
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        // Cut after decoding: in UTF-16 an ASCII letter has a zero byte of its own, so cutting the
        // raw bytes would stop there.
        const std::string text = utf16ToUtf8(bytes.substr(2), bytes[0] == '\xFE');
        return std::string(untilZeroByte(text));
    }
    bytes = untilZeroByte(bytes);
    return isValidUtf8(bytes) ? std::string(bytes) : gbkToUtf8(bytes);
}

void importLinkFile(WindowToolkit& toolkit, const std::vector<std::string>& paths)
{
    toolkit.deleteAllRows();
    std::string text;
    // With no path or several, the text stays empty, no row is made and the error message follows.
    if (paths.size() == 1)
        text = linkListText(readWholeFile(paths.front()).value_or(std::string()));

    for (std::string_view line : splitText(text, "\n")) {
        // Lines end at CR LF or at a bare LF.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const auto pieces = splitText(line, "----");
        if (pieces.size() < 2)
            continue;
        const int row = toolkit.appendRow();
        // Counted after the append, so the first row gets 1.
        toolkit.setCell(row, 0, std::to_string(toolkit.rowCount()));
        toolkit.setCell(row, 1, std::string(pieces[0]));
        toolkit.setCell(row, 2, sanitizeFileName(pieces[1]));
    }

    if (toolkit.rowCount() < 1)
        toolkit.messageBox("格式：M3U8外链----文件名称", MessageBoxFlags::error, "导入失败！");
    else
        toolkit.messageBox("导入成功！", MessageBoxFlags::information);
}
