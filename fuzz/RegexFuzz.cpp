// Compiles arbitrary patterns and runs them over arbitrary subjects, replaces, and reads every
// match; and checks that the file-name pattern and sanitizeFileName agree on the subject. A
// crash, a sanitizer report or a disagreement is a finding.

#include "support/RegexObject.h"
#include "support/TextEncoding.h"
#include "support/TextRules.h"

#include <cstdint>
#include <string>
#include <string_view>

using namespace mirevan::support;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: flags; then the pattern up to the first zero byte; the rest is the subject.
    const uint8_t flags = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = input.find('\0');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view subject = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    RegexObject regex;
    if (regex.execute(pattern, subject,
            {.caseSensitive = (flags & 1) != 0,
                .multiline = (flags & 2) != 0,
                .global = (flags & 4) != 0,
                .quotePlaceholder = (flags & 8) != 0})) {
        regex.replace("-");
        regex.getPattern();
        for (int i = 1; i <= regex.matchCount() && i <= 64; ++i) {
            int position = 0;
            regex.getMatch(i, &position);
            for (int group = 1; group <= regex.subMatchCount() && group <= 8; ++group)
                regex.getSubMatch(i, group, &position);
        }
    }

    if (isValidUtf8(subject)) {
        RegexObject fileName;
        if (!fileName.execute(R"(([\\\/\:\*\?\"\<\>\|\x00-\x1F\x7F\u0080-\u009F]))", subject)
            || fileName.replace("-") != sanitizeFileName(subject))
            __builtin_trap();
    }
    return 0;
}
