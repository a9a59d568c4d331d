#pragma once

#include <string_view>

namespace mirevan::cli {

enum class Language
{
    chinese,
    english,
};

// The language of the user's locale: LC_ALL, LC_MESSAGES, then LANG, the first that is set.
// Chinese for a zh locale, English for any other (C and POSIX included).
Language localeLanguage();

// Picks the words of a message in the user's language.
class Wording
{
public:
    explicit Wording(Language language)
        : language_(language)
    { }

    Language language() const { return language_; }
    std::string_view operator()(std::string_view chinese, std::string_view english) const
    {
        return language_ == Language::chinese ? chinese : english;
    }

private:
    Language language_;
};

} // namespace mirevan::cli
