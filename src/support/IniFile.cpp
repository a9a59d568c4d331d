#include "support/IniFile.h"

#include "support/AtomicFile.h"
#include "support/TextRules.h"

#include <optional>
#include <string_view>
#include <vector>

namespace mirevan::support {

namespace {

constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

struct Line
{
    size_t begin; // first byte of the line
    size_t end; // one past its last byte, line end excluded
    size_t next; // first byte of the next line
};

std::vector<Line> splitLines(std::string_view text)
{
    std::vector<Line> lines;
    size_t begin = text.starts_with(utf8ByteOrderMark) ? utf8ByteOrderMark.size() : 0;
    while (begin < text.size()) {
        const size_t feed = text.find('\n', begin);
        const size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
        size_t end = feed == std::string_view::npos ? text.size() : feed;
        if (end > begin && text[end - 1] == '\r')
            --end;
        lines.push_back({begin, end, next});
        begin = next;
    }
    return lines;
}

std::string_view trimSpacesAndTabs(std::string_view s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The name of a "[name]" line.
std::optional<std::string_view> sectionName(std::string_view line)
{
    line = trimSpacesAndTabs(line);
    if (!line.starts_with('['))
        return std::nullopt;
    const size_t close = line.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return trimSpacesAndTabs(line.substr(1, close - 1));
}

struct KeyValue
{
    std::string_view key;
    std::string_view value;
};

std::optional<KeyValue> keyValue(std::string_view line)
{
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    return KeyValue {trimSpacesAndTabs(line.substr(0, equals)), trimSpacesAndTabs(line.substr(equals + 1))};
}

// Where a key sits in the text: its section's lines and, if present, its own line.
struct Place
{
    std::optional<size_t> sectionHeader; // line index
    size_t sectionEnd = 0; // line index one past the section's last line
    std::optional<size_t> keyLine; // line index
};

Place locate(std::string_view text, const std::vector<Line>& lines, std::string_view section, std::string_view key)
{
    Place place;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
        if (const auto name = sectionName(line)) {
            if (place.sectionHeader)
                break; // the first section of that name is the one that counts
            if (equalsIgnoringCase(*name, section))
                place.sectionHeader = i;
            continue;
        }
        if (!place.sectionHeader)
            continue;
        place.sectionEnd = i + 1;
        if (const auto item = keyValue(line); item && !place.keyLine && equalsIgnoringCase(item->key, key))
            place.keyLine = i;
    }
    if (place.sectionHeader && place.sectionEnd == 0)
        place.sectionEnd = *place.sectionHeader + 1;
    return place;
}

} // namespace

std::string readIniValue(const std::string& path, const std::string& section, const std::string& key)
{
    const auto text = readWholeFile(path);
    if (!text)
        return {};
    const auto lines = splitLines(*text);
    const Place place = locate(*text, lines, section, key);
    if (!place.keyLine)
        return {};
    const Line& line = lines[*place.keyLine];
    return std::string(keyValue(std::string_view(*text).substr(line.begin, line.end - line.begin))->value);
}

bool writeIniValue(
    const std::string& path, const std::string& section, const std::string& key, const std::string& value)
{
    return writeIniValues(path, section, {{key, value}});
}

bool writeIniValues(
    const std::string& path, const std::string& section, const std::vector<std::pair<std::string, std::string>>& values)
{
    FileProblem problem = FileProblem::none;
    std::optional<std::string> old = readWholeFile(path, &problem);
    if (!old && problem != FileProblem::missing)
        return false; // never replace a file we could not read
    std::string text = old.value_or(std::string());
    const std::string lineEnd = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";

    for (const auto& [key, value] : values) {
        // A line end inside would break the file's structure.
        if ((section + key + value).find_first_of("\r\n") != std::string::npos)
            return false;
        const std::string entry = key + "=" + value;
        const auto lines = splitLines(text);
        const Place place = locate(text, lines, section, key);

        if (place.keyLine) {
            const Line& line = lines[*place.keyLine];
            text.replace(line.begin, line.end - line.begin, entry);
            continue;
        }
        // After the section's last non-blank line, or a new section at the end of the file.
        size_t at = text.size();
        std::string insert = entry + lineEnd;
        if (place.sectionHeader) {
            size_t last = place.sectionEnd - 1;
            while (last > *place.sectionHeader
                && trimSpacesAndTabs(
                    std::string_view(text).substr(lines[last].begin, lines[last].end - lines[last].begin))
                       .empty())
                --last;
            at = lines[last].next;
        } else {
            insert = "[" + section + "]" + lineEnd + insert;
        }
        // A last line without its line end gets one before anything follows it.
        if (at == text.size() && !text.empty() && text.back() != '\n' && text != utf8ByteOrderMark)
            insert = lineEnd + insert;
        text.insert(at, insert);
    }
    return replaceFileAtomically(path, text, 0600);
}

std::string configIniPath(const std::string& configDirectory)
{
    return configDirectory + "/config.ini";
}

} // namespace mirevan::support
