// Reads arbitrary text as a response's header block and as cookie texts, through every cookie
// operation and a CookieJar. A crash, a sanitizer report, or a cookie with a control character
// that gets stored or would be sent is a finding.

#include "support/TextRules.h"
#include "web/CookieJar.h"
#include "web/CookieText.h"

#include <cstdint>
#include <string>
#include <string_view>

using namespace mirevan::web;

namespace {

void mustBeSafe(std::string_view cookies)
{
    if (mirevan::support::hasControlCharacter(cookies))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is also a cookie name and an older cookie text; the whole input is the block.
    const std::string_view name = input.substr(0, std::min<size_t>(input.find('\n'), 64));

    mustBeSafe(collectSetCookies(input));
    mustBeSafe(listSetCookies(input));
    findSetCookie(input, name);
    for (const std::string_view item : setCookieItems(input))
        mustBeSafe(item);

    std::string cookies(name);
    std::string fresh = collectSetCookies(input);
    mustBeSafe(mergeCookieTexts(cookies, fresh));
    mustBeSafe(withoutUnsafeCookies(input));

    CookieJar jar;
    jar.absorbSetCookies(input);
    mustBeSafe(jar.cookieText());
    jar.mergeCookieText(input);
    mustBeSafe(jar.cookieText());
    jar.getCookie(name, true);
    jar.removeCookies(name);
    jar.cookieText(input);
    mustBeSafe(jar.cookieText());
    return 0;
}
