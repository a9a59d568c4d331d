#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::support {

// How RegexObject::execute reads its pattern.
struct RegexOptions
{
    bool caseSensitive = false;
    bool multiline = true; // ^ and $ also match at line breaks
    bool global = true; // every match, not only the first
    bool quotePlaceholder = false; // "#引号" in the pattern stands for a double quote
};

// One regular expression, the subject it last ran over and the matches of that run, on PCRE2 in
// UTF mode. Positions are byte offsets in the UTF-8 subject. No operation throws: a rejected
// pattern or an index outside the matches gives false, "", 0.
class RegexObject
{
public:
    RegexObject();
    RegexObject(const RegexObject& other);
    RegexObject& operator=(const RegexObject& other);
    ~RegexObject();

    // Compiles `pattern` and runs it over `subject`. False when the pattern is rejected.
    bool execute(std::string_view pattern, std::string_view subject, RegexOptions options = {});
    std::string getPattern() const;
    // The subject with the matches replaced by `replacement`, taken literally.
    std::string replace(std::string_view replacement) const;
    int matchCount() const;
    // Match `index` (1 for the first); `position`, when given, receives its byte offset.
    std::string getMatch(int index, int* position = nullptr) const;
    // Group `groupIndex` of match `matchIndex` (both from 1); `position`, when given, receives the
    // byte offset of the first occurrence of its text at or after the match, -2 when none.
    std::string getSubMatch(int matchIndex, int groupIndex, int* position = nullptr) const;
    // The number of groups of the first match.
    int subMatchCount() const;

private:
    struct Code;
    struct Match
    {
        size_t offset;
        std::string value;
        std::vector<std::string> groups;
    };

    std::shared_ptr<const Code> code_; // shared by copies, as the compiled pattern never changes
    std::optional<std::string> pattern_;
    std::string subject_;
    std::vector<Match> matches_;
};

} // namespace mirevan::support
