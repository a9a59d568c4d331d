/*
 * Checks the functions that read cookies out of response headers and merge cookie texts, and the
 * CookieJar that keeps them between requests. Header blocks go through collectSetCookies,
 * listSetCookies or findSetCookie, or straight into the jar by absorbSetCookies; cookie texts are
 * joined by mergeCookieTexts or the jar's mergeCookieText. These treat deletion markers, letter
 * case and order differently, and the expected values pin down those differences.
 */
#include "web/CookieText.h"

#include "web/CookieJar.h"

#include <gtest/gtest.h>

namespace {

using namespace mirevan::web;

// A header block as a server sends it: status line, header lines, empty line.
std::string block(std::initializer_list<const char*> lines)
{
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (const char* line : lines)
        text += std::string(line) + "\r\n";
    // The last line also gets its line end; tests of an unterminated header pass plain text
    // instead of using this.
    return text + "\r\n";
}

TEST(CookieTextTest, CollectSetCookies)
{
    // Only the part before the first semicolon is a cookie; path and other attributes are dropped.
    EXPECT_EQ(collectSetCookies(block({"Set-Cookie: a=1; path=/", "Content-Type: text/html", "Set-Cookie: b=2"})),
        "a=1; b=2");
    // The header name in any case (HTTP/2 writes it in lower case), with or without a blank.
    EXPECT_EQ(collectSetCookies(block({"set-cookie: a=1", "SET-COOKIE: b=2", "Set-Cookie:c=3", "Set-Cookie: d=4"})),
        "a=1; b=2; c=3; d=4");
    // Duplicates and deletion markers stay; blanks around the item go.
    EXPECT_EQ(collectSetCookies(block({"Set-Cookie:   sid=deleted  ; Max-Age=0", "Set-Cookie: sid=deleted"})),
        "sid=deleted; sid=deleted");
    EXPECT_EQ(collectSetCookies(block({"Content-Length: 0"})), "");
    EXPECT_EQ(collectSetCookies(""), "");
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct MergeCase
{
    const char* name;
    const char* cookies;
    const char* newCookies;
    const char* merged;
};

class MergeCookieTextsTest : public testing::TestWithParam<MergeCase>
{ };

TEST_P(MergeCookieTextsTest, BothArgumentsReceiveTheResult)
{
    // The merge writes its result into both arguments, so each needs a string of its own.
    std::string cookies = GetParam().cookies;
    std::string newCookies = GetParam().newCookies;
    EXPECT_EQ(mergeCookieTexts(cookies, newCookies), GetParam().merged);
    EXPECT_EQ(cookies, GetParam().merged);
    EXPECT_EQ(newCookies, GetParam().merged);
}

// New cookies come first, then the old ones whose names are not among them. In the first case b=9
// replaces b=2, c=deleted takes c out altogether, and a=1 follows. Among old repeats the first one
// stays. Only the lower-case "deleted" is a marker here; DELETED is a value like others.
INSTANTIATE_TEST_SUITE_P(Cases, MergeCookieTextsTest,
    testing::Values(MergeCase {"newer_wins_deleted_goes", "a=1; b=2; c=3", "b=9; c=deleted", "b=9; a=1"},
        MergeCase {"nothing_new", "a=1; b=2", "", "a=1; b=2"}, MergeCase {"repeats_go", "a=1", "a=2; a=2", "a=2"},
        MergeCase {"blanks_inside_values_go", "x=a b", "", "x=ab"},
        MergeCase {"ideographic_blank_goes", "x=中\xE3\x80\x80文", "", "x=中文"},
        MergeCase {"only_lower_case_marker", "a=1", "a=DELETED", "a=DELETED"},
        MergeCase {"old_repeats_of_a_name_go", "a=1; a=2; b=3", "", "a=1; b=3"},
        MergeCase {"nothing_at_all", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CookieTextTest, ListSetCookies)
{
    // Unlike collectSetCookies, this leaves out deletion markers, and in any letter case.
    EXPECT_EQ(
        listSetCookies(block({"Set-Cookie: a=1; path=/", "set-cookie:  b=2", "SET-COOKIE: c=Deleted"})), "a=1; b=2");
    EXPECT_EQ(listSetCookies(block({"Set-Cookie: sid=deleted"})), "");
    // A last occurrence without a line end is ignored.
    EXPECT_EQ(listSetCookies("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2"), "a=1");
}

TEST(CookieTextTest, ServersCannotSteerTheNextRequest)
{
    // "Set-Cookie:" inside another header's value sets nothing; nor does an item with a control
    // character, which would put a header of its own into the next request.
    const std::string headers = block({"X-Note: please Set-Cookie: admin=1", "Set-Cookie: sid=1\rX-Evil: injected",
        "set-cookie: ok=2", "Set-Cookie: tab=a\tb"});
    EXPECT_EQ(collectSetCookies(headers), "ok=2");
    EXPECT_EQ(listSetCookies(headers), "ok=2");
    EXPECT_EQ(findSetCookie(headers, "admin"), "");
    EXPECT_EQ(findSetCookie(headers, "sid"), "");

    CookieJar jar;
    // One good item is enough for true; the bad ones beside it are left out and do not spoil the
    // rest.
    EXPECT_TRUE(jar.absorbSetCookies(headers));
    EXPECT_EQ(jar.cookieText(), "ok=2");
    // The only item holds a line feed, so nothing is left to merge.
    EXPECT_FALSE(jar.mergeCookieText("x=1\n2"));
    jar.cookieText("a=1; b=\r2; c=3");
    EXPECT_EQ(jar.cookieText(), "a=1; c=3");

    // DEL counts as a control character too, and both the old and the new text are filtered.
    std::string cookies = "a=1; b=\x7F; c=3";
    std::string fresh = "d=\n4";
    EXPECT_EQ(mergeCookieTexts(cookies, fresh), "a=1; c=3");
    EXPECT_EQ(withoutUnsafeCookies("a=1;b=2"), "a=1;b=2"); // a safe text stays as it is
    // The length of 8 is needed: a plain literal would end at the zero byte and lose a=1.
    EXPECT_EQ(withoutUnsafeCookies(std::string_view("x=\0; a=1", 8)), "a=1");
}

TEST(CookieTextTest, FindSetCookie)
{
    const std::string headers = block({"Set-Cookie: sid=deleted; path=/", "Set-Cookie:uid=7"});
    EXPECT_EQ(findSetCookie(headers, "SID"), "deleted"); // case ignored, markers not filtered
    EXPECT_EQ(findSetCookie(headers, "uid"), "7");
    EXPECT_EQ(findSetCookie(headers, "none"), "");
    // The value runs up to the semicolon with its blanks kept, where collectSetCookies trims them.
    EXPECT_EQ(findSetCookie(block({"Set-Cookie: v= spaced ; x"}), "v"), " spaced ");
    EXPECT_EQ(findSetCookie("Set-Cookie: a=1", "a"), ""); // no line end follows
}

TEST(CookieJarTest, StoredForm)
{
    CookieJar jar;
    EXPECT_TRUE(jar.isEmpty());
    EXPECT_EQ(jar.cookieText(), "");

    // Given a text, cookieText replaces the jar's whole content; without one it only reads. The
    // stored form has "; " before and after each cookie, so an empty jar that has been set holds a
    // single "; ", and the getter strips these ends.
    EXPECT_EQ(jar.cookieText("a=1"), "a=1");
    EXPECT_EQ(jar.storedText(), "; a=1; ");
    EXPECT_EQ(jar.cookieText(), "a=1");
    jar.cookieText("a=1;");
    EXPECT_EQ(jar.storedText(), "; a=1; ");
    jar.cookieText("");
    EXPECT_EQ(jar.storedText(), "; ");
    EXPECT_TRUE(jar.isEmpty());
    EXPECT_EQ(jar.cookieText(), "");
}

TEST(CookieJarTest, MergeCookieText)
{
    CookieJar jar;
    EXPECT_FALSE(jar.mergeCookieText(""));
    EXPECT_TRUE(jar.mergeCookieText("a=1; b=2"));
    EXPECT_EQ(jar.storedText(), "; a=1; b=2; ");
    EXPECT_TRUE(jar.mergeCookieText("a=")); // an empty value removes
    EXPECT_EQ(jar.cookieText(), "b=2");
    EXPECT_FALSE(jar.mergeCookieText("c=deleted")); // a marker adds nothing
    // An item without "=" is skipped, and removing d does nothing as it is not stored, so the
    // result is false.
    EXPECT_FALSE(jar.mergeCookieText("novalue; d="));
    EXPECT_TRUE(jar.mergeCookieText("b=deleted")); // but overwrites a stored cookie
    EXPECT_EQ(jar.cookieText(), "b=deleted");
    // Blanks around name and value go, and b keeps its place in the jar instead of moving to the
    // front as in mergeCookieTexts.
    EXPECT_TRUE(jar.mergeCookieText("b=3; e = 5"));
    EXPECT_EQ(jar.cookieText(), "b=3; e=5");
}

TEST(CookieJarTest, AbsorbSetCookies)
{
    CookieJar jar;
    // x is not stored yet, so its marker adds nothing; below, the marker for the stored a
    // overwrites its value in place. Markers count in any letter case here.
    EXPECT_TRUE(jar.absorbSetCookies(block({"Set-Cookie: a=1; path=/", "Set-Cookie: x=DELETED", "set-cookie: b=2"})));
    EXPECT_EQ(jar.cookieText(), "a=1; b=2");
    EXPECT_TRUE(jar.absorbSetCookies(block({"Set-Cookie: a=Deleted; Max-Age=0"})));
    EXPECT_EQ(jar.cookieText(), "a=Deleted; b=2");
    EXPECT_FALSE(jar.absorbSetCookies(block({"Content-Type: text/plain"})));
}

TEST(CookieJarTest, GetAndRemove)
{
    CookieJar jar;
    jar.cookieText("a=1; b=2; c=3");
    EXPECT_EQ(jar.getCookie("b"), "2");
    // With true as second argument the whole "name=value" pair comes back.
    EXPECT_EQ(jar.getCookie("b", true), "b=2");
    // The jar compares names with their case, unlike findSetCookie.
    EXPECT_EQ(jar.getCookie("B"), "");
    EXPECT_EQ(jar.getCookie("c"), "3");
    EXPECT_EQ(jar.getCookie("x"), "");

    // The list takes bare names as well as names followed by "="; the result is false when none of
    // them is stored.
    EXPECT_TRUE(jar.removeCookies("a; c="));
    EXPECT_EQ(jar.cookieText(), "b=2");
    EXPECT_FALSE(jar.removeCookies("zz"));

    // A copy holds its own cookies, so removing b from the original must leave it there.
    const CookieJar copy = jar;
    jar.removeCookies("b");
    EXPECT_EQ(copy.cookieText(), "b=2");
    EXPECT_TRUE(jar.isEmpty());
}

} // namespace
