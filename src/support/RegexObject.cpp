#include "support/RegexObject.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace mirevan::support {

struct RegexObject::Code
{
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchData
{
    explicit MatchData(const pcre2_code* code)
        : data(pcre2_match_data_create_from_pattern(code, nullptr))
    { }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    ~MatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* data;
};

bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

RegexObject::RegexObject() = default;
RegexObject::RegexObject(const RegexObject& other) = default;
RegexObject& RegexObject::operator=(const RegexObject& other) = default;
RegexObject::~RegexObject() = default;

bool RegexObject::execute(std::string_view pattern, std::string_view subject, RegexOptions options)
{
    code_.reset();
    matches_.clear();
    std::string effective(pattern);
    if (options.quotePlaceholder) {
        constexpr std::string_view placeholder = "#引号";
        for (size_t at; (at = effective.find(placeholder)) != std::string::npos;)
            effective.replace(at, placeholder.size(), "\"");
    }
    pattern_ = effective;
    subject_ = subject;

    // UTF mode matches characters, not bytes; a subject that is not valid UTF-8 still matches
    // where it is. \w and friends stay ASCII, as in the scripting engines.
    uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX;
    if (!options.caseSensitive)
        flags |= PCRE2_CASELESS;
    if (options.multiline)
        flags |= PCRE2_MULTILINE;
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    auto code = std::make_shared<Code>();
    code->code = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(effective.data()), effective.size(), flags, &error, &errorOffset, nullptr);
    if (code->code == nullptr)
        return false;

    uint32_t groups = 0;
    pcre2_pattern_info(code->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    MatchData match(code->code);
    if (match.data == nullptr)
        return false;
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject_.data());
    size_t start = 0;
    while (start <= subject_.size()) {
        const int found = pcre2_match(code->code, text, subject_.size(), start, 0, match.data, nullptr);
        if (found < 0)
            break; // no (further) match, or a matching limit: the matches so far stand
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
        const uint32_t pairs = pcre2_get_ovector_count(match.data);
        Match result {ovector[0], subject_.substr(ovector[0], ovector[1] - ovector[0]), {}};
        for (uint32_t group = 1; group <= groups; ++group) {
            const bool set = group < pairs && ovector[2 * group] != PCRE2_UNSET;
            result.groups.push_back(
                set ? subject_.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]) : std::string());
        }
        matches_.push_back(std::move(result));
        if (!options.global)
            break;
        // After an empty match, go on one character later.
        start = ovector[1];
        if (ovector[1] == ovector[0]) {
            ++start;
            while (start < subject_.size() && isContinuationByte(subject_[start]))
                ++start;
        }
    }
    code_ = std::move(code);
    return true;
}

std::string RegexObject::getPattern() const
{
    return pattern_.value_or(std::string());
}

std::string RegexObject::replace(std::string_view replacement) const
{
    if (!code_)
        return {};
    std::string result;
    size_t copied = 0;
    for (const Match& match : matches_) {
        result.append(subject_, copied, match.offset - copied);
        result += replacement;
        copied = match.offset + match.value.size();
    }
    result.append(subject_, copied);
    return result;
}

int RegexObject::matchCount() const
{
    return static_cast<int>(matches_.size());
}

std::string RegexObject::getMatch(int index, int* position) const
{
    if (index < 1 || index > matchCount())
        return {};
    const Match& match = matches_[static_cast<size_t>(index - 1)];
    if (position != nullptr)
        *position = static_cast<int>(match.offset);
    return match.value;
}

std::string RegexObject::getSubMatch(int matchIndex, int groupIndex, int* position) const
{
    if (matchIndex < 1 || matchIndex > matchCount())
        return {};
    const Match& match = matches_[static_cast<size_t>(matchIndex - 1)];
    if (groupIndex < 1 || groupIndex > static_cast<int>(match.groups.size()))
        return {};
    const std::string& text = match.groups[static_cast<size_t>(groupIndex - 1)];
    if (position != nullptr) {
        // A UTF-8 needle can only be found at a character boundary, never inside a character.
        const size_t at = subject_.find(text, match.offset);
        *position = at == std::string::npos ? -2 : static_cast<int>(at);
    }
    return text;
}

int RegexObject::subMatchCount() const
{
    return matches_.empty() ? 0 : static_cast<int>(matches_.front().groups.size());
}

} // namespace mirevan::support
