/*
 * Takes the language from the environment alone, without calling setlocale.
 */
#include "cli/Wording.h"

#include <cstdlib>
#include <string_view>

namespace mirevan::cli {

Language localeLanguage()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset: with LC_ALL empty and only LANG=zh_CN.UTF-8 besides,
        // Chinese is chosen.
        if (value != nullptr && *value != '\0')
            return std::string_view(value).starts_with("zh") ? Language::chinese : Language::english;
    }
    return Language::english;
}

} // namespace mirevan::cli
