/*
 * Exercises a JSON document that is read and changed through path strings such as
 * "data.list[0].title". Reading tests load a shared sample and compare three views of a value: its
 * plain text, its type and its JSON form. Further tables cover which texts load and what a refused
 * one leaves behind, and how numbers print in the two forms. The rest checks writing, array roots,
 * and which objects share their value after copy, getObject and load.
 */
#include "support/JsonDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using namespace mirevan::support;

// Written without blanks and in the serializer's own form, because one test expects toJson to give
// back exactly these bytes.
const char* const sample
    = R"({"code":9004,"data":{"label":"abc","n":null,"ok":true,"list":[{"title":"第1课"},{"title":"第2课"}]}})";

// The empty path names the root for getType and getCount.
TEST(JsonDocumentTest, NewDocumentIsAnEmptyObject)
{
    JsonDocument document;
    EXPECT_EQ(document.toJson(), "{}");
    EXPECT_EQ(document.getType(""), JsonType::object);
    EXPECT_EQ(document.getCount(""), 0);
}

struct ReadCase
{
    const char* path;
    const char* text;
    JsonType type;
};

// Loads the sample afresh for each test. A failed assertion in SetUp makes GoogleTest skip the
// test body, so no test runs on a document that did not load.
class JsonSampleTest : public testing::TestWithParam<ReadCase>
{
protected:
    void SetUp() override { ASSERT_TRUE(document.load(sample)); }
    JsonDocument document;
};

TEST_P(JsonSampleTest, TextAndType)
{
    EXPECT_EQ(document.getText(GetParam().path), GetParam().text) << GetParam().path;
    EXPECT_EQ(document.getType(GetParam().path), GetParam().type) << GetParam().path;
}

// A missing last member is nullOrNothing, but a step below something missing or null is invalid:
// "data.list[2].title" fails because the list ends at [1]. A step below a text, as in
// "data.label.x", is nullOrNothing again. The unquoted index [01] is read as the number 1, while
// the quoted '01' is a name that no element has. True reads as "-1", and objects and arrays have
// an empty text.
INSTANTIATE_TEST_SUITE_P(Paths, JsonSampleTest,
    testing::Values(ReadCase {"code", "9004", JsonType::number}, ReadCase {"data.label", "abc", JsonType::text},
        ReadCase {"data['label']", "abc", JsonType::text}, ReadCase {"data[\"label\"]", "abc", JsonType::text},
        ReadCase {"data.n", "", JsonType::nullOrNothing}, ReadCase {"data.ok", "-1", JsonType::boolean},
        ReadCase {"data.list", "", JsonType::array}, ReadCase {"data", "", JsonType::object},
        ReadCase {"data['list'][1].title", "第2课", JsonType::text},
        ReadCase {"data.list[0]['title']", "第1课", JsonType::text},
        ReadCase {"data.list[2].title", "", JsonType::invalid}, ReadCase {"data.missing", "", JsonType::nullOrNothing},
        ReadCase {"data.missing.x", "", JsonType::invalid}, ReadCase {"data.n.x", "", JsonType::invalid},
        ReadCase {"data.label.x", "", JsonType::nullOrNothing}, ReadCase {"data..label", "", JsonType::invalid},
        ReadCase {"data[label]", "", JsonType::invalid}, ReadCase {"data['label", "", JsonType::invalid},
        ReadCase {"9data", "", JsonType::invalid}, ReadCase {"data.list[01].title", "第2课", JsonType::text},
        ReadCase {"data.list['1'].title", "第2课", JsonType::text},
        ReadCase {"data.list['01'].title", "", JsonType::invalid}, ReadCase {"", "", JsonType::object}));

// Uses the parameterised fixture without a parameter, so GetParam must not be called here.
TEST_F(JsonSampleTest, CountsKeysObjectsAndJsonTexts)
{
    EXPECT_EQ(document.getCount("data['list']"), 2);
    EXPECT_EQ(document.getCount("data"), 4);
    EXPECT_EQ(document.getCount(""), 2);
    // Zero stands for a plain value as well as for a path that leads nowhere.
    EXPECT_EQ(document.getCount("code"), 0);
    EXPECT_EQ(document.getCount("nothing.x"), 0);

    std::vector<std::string> keys;
    EXPECT_EQ(document.getKeys(keys, "data"), 4);
    EXPECT_EQ(keys, (std::vector<std::string> {"label", "n", "ok", "list"}));
    // The same vector is passed again and must hold just the new keys, so getKeys replaces the
    // content and does not append. Array elements are listed by their index as text.
    EXPECT_EQ(document.getKeys(keys, "data.list"), 2);
    EXPECT_EQ(keys, (std::vector<std::string> {"0", "1"}));
    EXPECT_EQ(document.getKeys(keys, "code"), 0);

    EXPECT_EQ(document.getObject("code").toJson(), "9004");
    // A missing member gives an empty JSON text, an existing null gives "null". The empty path
    // also gives an empty object here, not the root as it does for getCount.
    EXPECT_EQ(document.getObject("nothing").toJson(), "");
    EXPECT_EQ(document.getObject("data.n").toJson(), "null");
    EXPECT_EQ(document.getObject("").toJson(), "");
    EXPECT_EQ(document.getObject("data.list[1]").getText("title"), "第2课");
    EXPECT_EQ(document.getText(""), "");

    // The flag asks for the JSON form; without it the text of an object is empty, as the table
    // above shows.
    EXPECT_EQ(document.getText("data", true),
        R"({"label":"abc","n":null,"ok":true,"list":[{"title":"第1课"},{"title":"第2课"}]})");
    EXPECT_EQ(document.getJsonAt("data.list[0]"), R"({"title":"第1课"})");
    EXPECT_EQ(document.toJson(), sample);
    EXPECT_TRUE(document.has("data.label"));
    // A null member counts as absent.
    EXPECT_FALSE(document.has("data.n"));
    EXPECT_FALSE(document.has("data.missing.x"));
}

TEST(JsonDocumentTest, StatusCodeAsTextOrNumber)
{
    JsonDocument document;
    ASSERT_TRUE(document.load(R"({"code":"9004","msg":"等待扫码"})"));
    EXPECT_EQ(document.getText("code"), "9004");
    // getObject parses a text member as JSON once more, so the text "9004" becomes the number and
    // prints without quotes.
    EXPECT_EQ(document.getObject("code").toJson(), "9004");
    EXPECT_EQ(document.getNumber("code"), 9004);
    EXPECT_EQ(document.getObject("msg").toJson(), "null"); // a text that is not JSON
}

// The JSON member is what toJson returns after the load, failed loads included.
struct LoadCase
{
    const char* text;
    bool loaded;
    const char* json;
};

class JsonLoadTest : public testing::TestWithParam<LoadCase>
{ };

// A failed load does not keep the empty object the document started with: it ends up as "" or
// "null".
TEST_P(JsonLoadTest, Load)
{
    JsonDocument document;
    EXPECT_EQ(document.load(GetParam().text), GetParam().loaded) << GetParam().text;
    EXPECT_EQ(document.toJson(), GetParam().json) << GetParam().text;
}

// Blank input leaves an empty JSON text, broken input leaves null, and a literal null counts as
// not loaded. A top-level string is unwrapped and its content parsed: "[1,2]" in quotes loads as
// an array, but an object in quotes is refused. With a repeated member the last value wins. The
// tests are named by index because the texts are not valid test names.
INSTANTIATE_TEST_SUITE_P(Texts, JsonLoadTest,
    testing::Values(LoadCase {"", false, ""}, LoadCase {"  \r\n", false, ""}, LoadCase {"null", false, "null"},
        LoadCase {"<html><body>502 Bad Gateway</body></html>", false, "null"}, LoadCase {"{\"a\":1", false, "null"},
        LoadCase {"\"9004\"", true, "9004"}, LoadCase {"\"\"", false, ""}, LoadCase {"\"[1,2]\"", true, "[1,2]"},
        LoadCase {"\"{\\\"a\\\":1}\"", false, "null"}, LoadCase {"\"\\\"x\\\"\"", true, "\"x\""},
        LoadCase {"\"abc\"", false, "null"}, LoadCase {"[1, 2.50, true]", true, "[1,2.5,true]"},
        LoadCase {"{\"b\":1,\"a\":2}", true, "{\"b\":1,\"a\":2}"}, LoadCase {"{\"a\":1,\"a\":2}", true, "{\"a\":2}"},
        LoadCase {"{\"v\":1e400}", false, "null"}), // beyond a double: refused
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(JsonDocumentTest, NestingBeyondTheLimitIsNotJson)
{
    JsonDocument document;
    // Refusing this depth must come as an ordinary failed load, not as an exhausted stack. The
    // limit lies somewhere from 200, which still loads below, to under 100000.
    EXPECT_FALSE(document.load(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_EQ(document.toJson(), "null");
    EXPECT_TRUE(document.load(std::string(200, '[') + std::string(200, ']')));
}

// One literal and its two printed forms: the plain text first, the JSON text second.
struct NumberCase
{
    const char* json;
    const char* text;
    const char* jsonText;
};

class JsonNumberTest : public testing::TestWithParam<NumberCase>
{ };

TEST_P(JsonNumberTest, TextFormAndJsonForm)
{
    JsonDocument document;
    ASSERT_TRUE(document.load(std::string("{\"v\":") + GetParam().json + "}"));
    EXPECT_EQ(document.getText("v"), GetParam().text);
    EXPECT_EQ(document.getJsonAt("v"), GetParam().jsonText);
    // Integer literals too are the double that the literal names, sign of a zero included.
    const double expected = std::strtod(GetParam().json, nullptr);
    EXPECT_EQ(document.getNumber("v"), expected);
    // Needed besides the comparison above, because -0.0 == 0.0 holds and would hide a lost sign.
    EXPECT_EQ(std::signbit(document.getNumber("v")), std::signbit(expected));
}

// The plain text keeps 13 significant digits and pads exponents to three: 1590451200000 has 13
// digits and stays, 12345678901234 has 14 and becomes 1.234567890123e+013. The JSON form follows
// JavaScript's number format: 1e20 is written out, 1e21 keeps its exponent, and negative zero
// loses its sign.
INSTANTIATE_TEST_SUITE_P(Numbers, JsonNumberTest,
    testing::Values(NumberCase {"9004", "9004", "9004"}, NumberCase {"1590451200000", "1590451200000", "1590451200000"},
        NumberCase {"12345678901234", "1.234567890123e+013", "12345678901234"}, NumberCase {"0.5", "0.5", "0.5"},
        NumberCase {"0.3333333333333333", "0.3333333333333", "0.3333333333333333"},
        NumberCase {"1e21", "1e+021", "1e+21"}, NumberCase {"1e20", "1e+020", "100000000000000000000"},
        NumberCase {"0.000001", "1e-006", "0.000001"}, NumberCase {"1.5e-7", "1.5e-007", "1.5e-7"},
        NumberCase {"-0.0", "-0", "0"}, NumberCase {"-0", "-0", "0"}, NumberCase {"123.456", "123.456", "123.456"},
        NumberCase {"12345678901234567890", "1.234567890123e+019", "12345678901234567000"}));

TEST(JsonDocumentTest, JsonTextEscapes)
{
    JsonDocument document;
    document.setMember("t", "a\"b\\c/d\b\f\n\r\t\x01\x7f 中文 \u2028\u00ad\ufeff\U0001F3AC");
    // The slash, the Chinese characters and the emoji pass unescaped, while DEL, U+2028, U+00AD
    // and U+FEFF are escaped like control characters.
    EXPECT_EQ(document.toJson(),
        "{\"t\":\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u007f 中文 \\u2028\\u00ad\\ufeff\U0001F3AC\"}");
    // The byte 0xFF can never occur in UTF-8; the JSON form shows the replacement character U+FFFD
    // for it.
    document.setMember("bad", "x\xFFy");
    EXPECT_EQ(document.getJsonAt("bad"), "\"x\\ufffdy\"");
    // Texts come back whole: nothing turns into "?".
    EXPECT_EQ(document.getText("t").substr(0, 3), "a\"b");
}

TEST(JsonDocumentTest, ArrayRootNeedsTheEmptyJoiner)
{
    JsonDocument document;
    ASSERT_TRUE(document.load(R"([{"title":"第一课"},{"title":"第二课"}])"));
    EXPECT_EQ(document.getText("[0].title"), "第一课");
    EXPECT_EQ(document.getCount(""), 2);
    // The same kind of path that getText and getObject accept is invalid for getType when the root
    // is an array.
    EXPECT_EQ(document.getType("[0]"), JsonType::invalid);
    EXPECT_EQ(document.getObject("[1]").getText("title"), "第二课");
    EXPECT_EQ(document.getElement(1, "", true), R"({"title":"第二课"})");
    EXPECT_EQ(document.getElementObject(0).getText("title"), "第一课");
}

// One document runs through the whole sequence, so each expectation builds on the calls before it;
// a step added in the middle changes the later results.
TEST(JsonDocumentTest, Writes)
{
    JsonDocument document;
    document.setMember("name", "小明");
    document.setMember("info", "", true); // empty JSON counts as {}
    document.setMemberJson("info.tags", "[\"a\",1]");
    document.setMemberJson("info.bad", "not json"); // no change
    // Numbers set this way are rounded to 13 significant digits, hence 12345678901230 below,
    // whereas a loaded 12345678901234 keeps all its digits.
    document.setMemberNumber("n", 12345678901234.5);
    document.setMember("missing.x", "no parent"); // no change
    EXPECT_EQ(document.toJson(), R"({"name":"小明","info":{"tags":["a",1]},"n":12345678901230})");

    document.push("x", "info.tags");
    // With the flag the text is parsed and pushed as an object; without it, it would be pushed as
    // a string.
    document.push("{\"k\":true}", "info.tags", true);
    document.push("first", "list"); // not an array yet: becomes one
    EXPECT_EQ(document.getJsonAt("info.tags"), R"(["a",1,"x",{"k":true}])");
    EXPECT_EQ(document.getJsonAt("list"), R"(["first"])");
    EXPECT_EQ(document.getElement(1, "info.tags"), "1");
    // Element 3 exists but is an object, element 9 does not exist; both read as an empty text.
    EXPECT_EQ(document.getElement(3, "info.tags"), "");
    EXPECT_EQ(document.getElement(9, "info.tags"), "");

    document.removePath("info.tags[1]");
    EXPECT_EQ(document.getJsonAt("info.tags"), R"(["a","x",{"k":true}])");

    document.reset(JsonType::array);
    EXPECT_EQ(document.toJson(), "[]");
    document.push("a");
    document.push("b");
    document.push("c");
    // The array has three elements, so index 4 lies past the end and the gap at index 3 is filled
    // with null.
    document.setElement(4, "e");
    EXPECT_EQ(document.toJson(), R"(["a","b","c",null,"e"])");
    // Index -1 takes the last element "e", 0 then takes "a", and 10 is past the end and removes
    // nothing. Too large an index is ignored, but too small a one is clamped.
    document.removeAt(-1);
    document.removeAt(0);
    document.removeAt(10);
    EXPECT_EQ(document.toJson(), R"(["b","c",null])");
    document.removeAt(-10); // from the end, clamped to the first
    EXPECT_EQ(document.toJson(), R"(["c",null])");

    document.reset(JsonType::text); // no change
    EXPECT_EQ(document.toJson(), R"(["c",null])");
    document.reset(JsonType::object);
    // On an object the index serves as the member's name.
    document.setElement(2, "two");
    EXPECT_EQ(document.toJson(), R"({"2":"two"})");
    // The flag decides here too: "[1,2]" is parsed into an array, while the next call stores its
    // text as a string.
    document.setRoot("[1,2]", true);
    EXPECT_EQ(document.getCount(), 2);
    document.setRoot("plain");
    EXPECT_EQ(document.toJson(), "\"plain\"");
    document.clear();
    EXPECT_EQ(document.toJson(), "{}");
}

// A write through the copy shows in the original, because both refer to one value; getObject
// returns a value of its own, so its change stays there.
TEST(JsonDocumentTest, CopySharesGetObjectDoesNot)
{
    JsonDocument document;
    ASSERT_TRUE(document.load(sample));
    JsonDocument shared = document.copy();
    JsonDocument independent = document.getObject("data");
    shared.setMember("code", "changed");
    independent.setMember("label", "changed");
    EXPECT_EQ(document.getText("code"), "changed");
    EXPECT_EQ(document.getText("data.label"), "abc");

    // A load gives the document a value of its own again.
    document.load("{}");
    // The copy still holds the former value, so load gives the document a new value instead of
    // emptying the shared one.
    EXPECT_EQ(shared.getText("code"), "changed");
}

// Blanks around a number in a text are ignored, and true is -1, in line with its text form. Zero
// is also the answer for unusable texts, null and paths that lead nowhere, so a caller cannot tell
// these from a real zero.
TEST(JsonDocumentTest, NumbersFromOtherValues)
{
    JsonDocument document;
    ASSERT_TRUE(document.load(R"({"t":" 12.5 ","u":"abc","b":true,"f":false,"n":null})"));
    EXPECT_EQ(document.getNumber("t"), 12.5);
    EXPECT_EQ(document.getNumber("u"), 0);
    EXPECT_EQ(document.getNumber("b"), -1);
    EXPECT_EQ(document.getNumber("f"), 0);
    EXPECT_EQ(document.getNumber("n"), 0);
    EXPECT_EQ(document.getNumber("x.y"), 0);
}

} // namespace
