/*
 * Holds a JSON value and reads, changes and prints it by rules close to JavaScript's. Text becomes
 * a value through parseJson; a path is split into keys by parsePath and followed from the root by
 * resolve, and what it finds leaves as JSON, plain text or a number. Member and element setters go
 * through assign, which makes no missing parents. Copies share one State, so a change made through
 * one shows in the others, until load gives its own document a new State.
 */
#include "support/JsonDocument.h"

#include "support/TextEncoding.h"
#include "support/TextRules.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

namespace mirevan::support {

using Json = nlohmann::ordered_json;

// The document: a JSON value, or nothing.
struct JsonDocument::State
{
    // No value at all is not the same as a JSON null: the first prints as empty text, the second
    // as "null". A new document is an empty object.
    std::optional<Json> root = Json::object();
};

namespace {

// Deeper nesting than this is refused as not JSON: every walk over a value is recursive.
constexpr int maximumDepth = 512;

// Assigning far beyond the end of an array would fill memory with nulls.
constexpr size_t maximumArrayGap = 1u << 16;

bool isBlank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Counts brackets before the parser runs, leaving out those inside texts. 512 open levels pass,
// the 513th is refused. Whether brackets match is left to the parser.
bool nestedTooDeep(std::string_view text)
{
    int depth = 0;
    bool inText = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inText) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maximumDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::optional<Json> parseJson(std::string_view text)
{
    if (nestedTooDeep(text))
        return std::nullopt;
    // Numbers are doubles, as in JavaScript. The library reads a literal without fraction or
    // exponent as an integer, non-negative ones as unsigned: a signed zero can only be "-0".
    const auto toDouble = [](int, Json::parse_event_t event, Json& parsed) {
        // The callback runs for each parsed value, so "5" is stored as 5.0, also deep inside
        // arrays and objects.
        if (event == Json::parse_event_t::value && parsed.is_number_integer()) {
            const bool negativeZero = !parsed.is_number_unsigned() && parsed.get<Json::number_integer_t>() == 0;
            parsed = negativeZero ? -0.0 : parsed.get<double>();
        }
        return true;
    };
    // The last argument turns exceptions off; bad input comes back as a discarded value instead.
    Json value = Json::parse(text.begin(), text.end(), toDouble, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// JavaScript's Number to String: the shortest digits that read back to the same double.
std::string javascriptNumber(double number)
{
    // Negative zero compares equal to 0 and so loses its sign here, as in JavaScript.
    if (number == 0)
        return "0";
    char buffer[64];
    // The scientific form gives the shortest digits and the exponent apart: 1234.5 becomes
    // "1.2345e+03", from which the digits "12345" and the exponent 3 are taken.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<size_t>(end - buffer));
    std::string result;
    if (text.front() == '-') {
        result = "-";
        text.remove_prefix(1);
    }
    const size_t e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    const std::string_view exponentText = text.substr(e + 1);
    // from_chars does not accept a leading plus sign, so it is stepped over.
    std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
        exponentText.data() + exponentText.size(), exponent);
    const int k = static_cast<int>(digits.size());
    // k counts the digits and n tells how many of them stand before the decimal point: for 1234.5,
    // k is 5 and n is 4.
    const int n = exponent + 1;
    if (k <= n && n <= 21) {
        // Whole numbers are filled up with zeros: 1200 has the digits "12" and n = 4, so two zeros
        // follow.
        result += digits + std::string(static_cast<size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: "12345" with n = 4 gives "1234.5".
        result += digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
    } else if (-6 < n && n <= 0) {
        // Small fractions get zeros after the point: 0.00012 has the digits "12" and n = -3, so
        // three zeros come first.
        result += "0." + std::string(static_cast<size_t>(-n), '0') + digits;
    } else {
        // Everything else keeps an exponent: 1e21 has n = 22 and gives "1e+21", while 0.00000015
        // has n = -6 and gives "1.5e-7".
        result += digits.substr(0, 1);
        if (k > 1)
            result += "." + digits.substr(1);
        result += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
    }
    return result;
}

// The characters the json2 reference escapes as \uXXXX.
bool escapedAsCode(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x600 && c <= 0x604) || c == 0x70F || c == 0x17B4
        || c == 0x17B5 || (c >= 0x200C && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x2060 && c <= 0x206F)
        || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFF);
}

void appendQuoted(std::string& out, std::string_view text)
{
    out += '"';
    for (size_t at = 0; at < text.size();) {
        auto [code, length] = decodeUtf8(text, at);
        if (length == 0) {
            code = 0xFFFD; // a byte that is not UTF-8
            // Moving on by one byte keeps the loop going and lets valid text after the bad byte be
            // read normally.
            length = 1;
        }
        switch (code) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (escapedAsCode(code)) {
                // Room enough: the escaped codes go no higher than 0xFFFF, so an escape is six
                // characters and its terminator.
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
                out += escape;
            } else {
                // Copies the bytes as they came, so other characters beyond ASCII stay UTF-8.
                out += text.substr(at, length);
            }
        }
        at += length;
    }
    out += '"';
}

// Writes without any blanks, calling itself for members and elements. Members come out in the
// order the object holds them, which is that of insertion.
void appendJson(std::string& out, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first)
                out += ',';
            first = false;
            appendQuoted(out, name);
            out += ':';
            appendJson(out, member);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                out += ',';
            appendJson(out, value[i]);
        }
        out += ']';
        break;
    }
    case Json::value_t::string:
        appendQuoted(out, value.get_ref<const std::string&>());
        break;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        const double number = value.get<double>();
        // JSON has no form for infinity or NaN; they become null, as in JavaScript's own output.
        out += std::isfinite(number) ? javascriptNumber(number) : "null";
        break;
    }
    default:
        out += "null";
    }
}

// A null pointer stands for nothing and gives empty text, which callers can tell from the "null"
// of a JSON null.
std::string jsonText(const Json* value)
{
    std::string out;
    if (value != nullptr)
        appendJson(out, *value);
    return out;
}

// A parsed path: the member names and element indexes it selects, in order.
using Path = std::vector<std::string>;

bool isNameCharacter(char c, bool first)
{
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to UTF-8 sequences, so names in other scripts need no quotes. A
    // digit may not come first.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || byte >= 0x80
        || (!first && c >= '0' && c <= '9');
}

// Parses a bracket selector at `at`; the key, or nullopt.
std::optional<std::string> parseBracket(std::string_view path, size_t& at)
{
    ++at; // "["
    if (at < path.size() && (path[at] == '\'' || path[at] == '"')) {
        const char quote = path[at];
        const size_t close = path.find(quote, at + 1);
        // The closing bracket must follow the quote directly. There are no escapes, so a key
        // cannot hold the quote that encloses it.
        if (close == std::string_view::npos || close + 1 >= path.size() || path[close + 1] != ']')
            return std::nullopt;
        std::string key(path.substr(at + 1, close - at - 1));
        // Leaves the position just past the bracket, where parsePath goes on: for ['a b'], the
        // closing quote is at 5 and the position becomes 7.
        at = close + 2;
        return key;
    }
    const size_t close = path.find(']', at);
    if (close == std::string_view::npos || close == at)
        return std::nullopt;
    const std::string_view digits = path.substr(at, close - at);
    // Without quotes only digits are taken, so [-1] and [name] make the whole path invalid.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    at = close + 1;
    // A number literal: 007 is 7.
    const size_t significant = digits.find_first_not_of('0');
    return significant == std::string_view::npos ? std::string("0") : std::string(digits.substr(significant));
}

// Splits a path such as a.b[2] into the keys "a", "b" and "2". The path must parse to its end:
// "a." and "a..b" give nullopt rather than the part that could be read.
std::optional<Path> parsePath(std::string_view path, bool bracketFirst)
{
    Path keys;
    size_t at = 0;
    const auto parseName = [&]() -> std::optional<std::string> {
        const size_t start = at;
        while (at < path.size() && isNameCharacter(path[at], at == start))
            ++at;
        if (at == start)
            return std::nullopt;
        return std::string(path.substr(start, at - start));
    };
    // Without bracketFirst a path like [0] fails here, as a bracket cannot start a name.
    std::optional<std::string> first = bracketFirst && path.starts_with('[') ? parseBracket(path, at) : parseName();
    if (!first)
        return std::nullopt;
    keys.push_back(std::move(*first));
    while (at < path.size()) {
        std::optional<std::string> key;
        if (path[at] == '.') {
            ++at;
            key = parseName();
        } else if (path[at] == '[') {
            key = parseBracket(path, at);
        }
        // Also reached when the character is neither a dot nor a bracket, such as a blank after a
        // name.
        if (!key)
            return std::nullopt;
        keys.push_back(std::move(*key));
    }
    return keys;
}

// The array index a key names: canonical decimal digits only, as JavaScript reads them.
std::optional<size_t> arrayIndex(const std::string& key)
{
    // "01" is not an index, as it is another key than "1" in JavaScript. At most nine digits keep
    // the conversion from overflowing.
    if (key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos
        || (key.size() > 1 && key[0] == '0'))
        return std::nullopt;
    return static_cast<size_t>(std::stoul(key));
}

// What a path names.
struct Found
{
    bool valid = false;
    const Json* value = nullptr; // null: nothing
};

// One step down. A missing member, an index past the end, or any key of a number, text or boolean
// is valid but gives nothing.
Found select(const Json& from, const std::string& key)
{
    if (from.is_object()) {
        const auto member = from.find(key);
        return {true, member == from.end() ? nullptr : &*member};
    }
    if (from.is_array()) {
        const auto index = arrayIndex(key);
        return {true, index && *index < from.size() ? &from[*index] : nullptr};
    }
    return {true, nullptr};
}

// Follows the first `count` keys; with a count of 0 it gives the root itself. Stepping below
// nothing or null is invalid, where a script would fail: in {"a":null}, "a" is valid and "a.b" is
// not, and likewise "x" gives nothing while "x.y" is invalid.
Found resolve(const std::optional<Json>& root, const Path& keys, size_t count)
{
    Found found {true, root ? &*root : nullptr};
    for (size_t i = 0; i < count; ++i) {
        if (found.value == nullptr || found.value->is_null())
            return {};
        found = select(*found.value, keys[i]);
    }
    return found;
}

JsonType typeOf(const Found& found)
{
    // Invalid means the path could not be followed, which callers tell apart from a path that ends
    // at null or nothing.
    if (!found.valid)
        return JsonType::invalid;
    if (found.value == nullptr || found.value->is_null())
        return JsonType::nullOrNothing;
    switch (found.value->type()) {
    case Json::value_t::boolean:
        return JsonType::boolean;
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return JsonType::number;
    case Json::value_t::object:
        return JsonType::object;
    case Json::value_t::array:
        return JsonType::array;
    case Json::value_t::string:
        return JsonType::text;
    default:
        return JsonType::invalid;
    }
}

// A number read from a text the way a script variant converts it: the whole text, blanks around.
double numberFromText(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return 0;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    // from_chars would refuse the plus sign.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Anything left over makes the whole text count as 0: "12abc" is 0, not 12. So do values out
    // of range, infinities and NaN.
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(number) ? number : 0;
}

} // namespace

JsonDocument::JsonDocument()
    : state_(std::make_shared<State>())
{ }

JsonDocument::JsonDocument(std::shared_ptr<State> state)
    : state_(std::move(state))
{ }

// A document moved from has no State. It needs a load or an assignment before its value is read or
// changed again.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonDocument JsonDocument::copy() const
{
    // Copies the pointer, not the value, so this is cheap for documents of any size.
    return JsonDocument(state_);
}

namespace {

// The value a load gives for a JSON text.
std::optional<Json> loadedValue(std::string_view jsonText)
{
    // Blank text gives nothing, while text that is not JSON gives null. load returns false for
    // both, but toJson then tells them apart.
    if (isBlank(jsonText))
        return std::nullopt;
    std::optional<Json> value = parseJson(jsonText);
    if (!value)
        return Json(nullptr);
    if (!value->is_string())
        return value;
    // A text is read once more as JSON, for what it holds.
    const std::string& content = value->get_ref<const std::string&>();
    // Only one level is unwrapped: the text "[1,2]" in quotes gives the array, but a text found
    // inside it stays a text. An object inside a text becomes null, as does content that cannot be
    // parsed.
    if (content.empty())
        return std::nullopt;
    std::optional<Json> inner = parseJson(content);
    if (!inner || inner->is_object())
        return Json(nullptr);
    return inner;
}

} // namespace

bool JsonDocument::load(std::string_view jsonText)
{
    // A value of its own again: documents copied from this one keep the old value.
    state_ = std::make_shared<State>();
    // The old value is gone from this document even when the load fails.
    state_->root = loadedValue(jsonText);
    return state_->root && !state_->root->is_null();
}

std::string JsonDocument::toJson() const
{
    return jsonText(state_->root ? &*state_->root : nullptr);
}

namespace {

// Assigns `value` to what `keys` names, as a script assignment does: the parent must be a value;
// an object gets the member, an array the element; anything else ignores the assignment.
bool assign(std::optional<Json>& root, const Path& keys, Json value)
{
    // No keys means the root itself, which can be set even when the document holds nothing.
    if (keys.empty()) {
        root = std::move(value);
        return true;
    }
    // Only the parent is looked up, since the last key may be new. Setting "a.b" in an empty
    // object fails because "a" is not there.
    const Found parent = resolve(root, keys, keys.size() - 1);
    if (!parent.valid || parent.value == nullptr || parent.value->is_null())
        return false;
    // resolve gives const pointers for readers and writers alike. The root came in as a mutable
    // reference, so changing a value inside it is allowed.
    Json& target = const_cast<Json&>(*parent.value);
    const std::string& key = keys.back();
    if (target.is_object()) {
        // A member that exists keeps its position; a new one goes to the end.
        target[key] = std::move(value);
    } else if (target.is_array()) {
        const auto index = arrayIndex(key);
        // An array of 3 elements takes an index up to 65539, its size plus the permitted gap.
        if (!index || *index > target.size() + maximumArrayGap)
            return false;
        // The gap is filled with nulls: index 5 in an array of 2 makes it 6 long, with nulls at 2
        // to 4.
        if (*index >= target.size())
            target.get_ref<Json::array_t&>().resize(*index + 1);
        target[*index] = std::move(value);
    }
    // Also true when the parent is a number, text or boolean and nothing was stored, which is why
    // push looks again afterwards.
    return true;
}

std::optional<Json> valueFrom(std::string_view value, bool valueIsJson)
{
    // Plain text is stored as a JSON string, even when it looks like a number or an object.
    if (!valueIsJson)
        return Json(std::string(value));
    return parseJson(value);
}

} // namespace

void JsonDocument::setMember(std::string_view key, std::string_view value, bool valueIsJson)
{
    const auto keys = parsePath(key, false);
    // Empty text would not parse as JSON; here it stands for an empty object.
    std::optional<Json> newValue = valueFrom(valueIsJson && value.empty() ? "{}" : value, valueIsJson);
    if (keys && newValue)
        assign(state_->root, *keys, std::move(*newValue));
}

void JsonDocument::setMemberJson(std::string_view key, std::string_view jsonText)
{
    const auto keys = parsePath(key, false);
    // Empty or unreadable JSON leaves the document unchanged, with no replacement by an empty
    // object as in setMember. removePath relies on this when its array is missing.
    std::optional<Json> newValue = parseJson(jsonText);
    if (keys && newValue)
        assign(state_->root, *keys, std::move(*newValue));
}

void JsonDocument::setMemberNumber(std::string_view key, double number)
{
    const auto keys = parsePath(key, false);
    // The number goes through its text form and back, so what is stored equals what that text
    // reads as, and it is always finite.
    if (keys)
        assign(state_->root, *keys, Json(numberFromText(formatNumber(number))));
}

namespace {

// What a path names below a document, with the joiner rules: `bracketFirst` lets the path begin
// with a bracket selector, `emptyIsRoot` lets an empty path name the root.
Found find(const std::optional<Json>& root, std::string_view path, bool bracketFirst, bool emptyIsRoot)
{
    if (path.empty())
        return emptyIsRoot ? Found {true, root ? &*root : nullptr} : Found {};
    const auto keys = parsePath(path, bracketFirst);
    return keys ? resolve(root, *keys, keys->size()) : Found {};
}

// Converts as a script variant does: true is -1, texts are read as numbers, and null, objects,
// arrays and whatever was not found are 0.
double numberAt(const Found& found)
{
    if (!found.valid || found.value == nullptr)
        return 0;
    if (found.value->is_number())
        return found.value->get<double>();
    if (found.value->is_boolean())
        return found.value->get<bool>() ? -1 : 0;
    if (found.value->is_string())
        return numberFromText(found.value->get_ref<const std::string&>());
    return 0;
}

// The text form of a value: texts, "%.13g" numbers, "-1"/"0" for booleans, "" otherwise.
std::string textOf(const Found& found)
{
    switch (typeOf(found)) {
    case JsonType::text:
        return found.value->get_ref<const std::string&>();
    case JsonType::number:
        return formatNumber(numberAt(found));
    case JsonType::boolean:
        return found.value->get<bool>() ? "-1" : "0";
    default:
        return {};
    }
}

} // namespace

double JsonDocument::getNumber(std::string_view path) const
{
    return numberAt(find(state_->root, path, false, false));
}

std::string JsonDocument::getJsonAt(std::string_view path) const
{
    const Found found = find(state_->root, path, false, false);
    // Invalid paths and missing members give empty text, a member that is null gives "null".
    return found.valid ? jsonText(found.value) : std::string();
}

std::string JsonDocument::getText(std::string_view path, bool asJson) const
{
    // Unlike getNumber and getJsonAt, this lets a path begin with a bracket, such as [0].name on
    // an array root.
    const Found found = find(state_->root, path, true, false);
    if (asJson)
        return found.valid ? jsonText(found.value) : std::string();
    return textOf(found);
}

JsonDocument JsonDocument::getObject(std::string_view path) const
{
    JsonDocument result;
    // Going through text makes the result independent of this document. The rules of load apply
    // too, so a member that is a text holding a JSON array comes back as that array.
    result.load(getText(path, true));
    return result;
}

int JsonDocument::getCount(std::string_view path) const
{
    const Found found = find(state_->root, path, true, true);
    // Structured means an object or an array; texts count as 0, not by their length.
    if (!found.valid || found.value == nullptr || !found.value->is_structured())
        return 0;
    return static_cast<int>(found.value->size());
}

void JsonDocument::push(std::string_view value, std::string_view path, bool valueIsJson)
{
    Path keys;
    // Without a path the keys stay empty and the root is the array to append to.
    if (!path.empty()) {
        auto parsed = parsePath(path, false);
        if (!parsed)
            return;
        keys = std::move(*parsed);
    }
    const Found target = resolve(state_->root, keys, keys.size());
    if (!target.valid)
        return;
    // Whatever is there and is not an array gives way to an empty one, including a root that holds
    // nothing.
    if ((target.value == nullptr || !target.value->is_array()) && !assign(state_->root, keys, Json::array()))
        return;
    std::optional<Json> element = valueFrom(value, valueIsJson);
    // Looked up again, because the assignment may have put a new array where the first lookup
    // found something else.
    const Found array = resolve(state_->root, keys, keys.size());
    // A primitive parent ignores the assignment: then there is no array to append to.
    if (element && array.value != nullptr && array.value->is_array())
        const_cast<Json*>(array.value)->push_back(std::move(*element));
}

namespace {

Found elementAt(const std::optional<Json>& root, int index, std::string_view path)
{
    const Found container = find(root, path, false, true);
    if (!container.valid || container.value == nullptr || container.value->is_null())
        return {};
    // An object is asked for the member named by the number, such as "0". A negative index finds
    // nothing in an array, as "-1" is not an array index.
    return select(*container.value, std::to_string(index));
}

} // namespace

JsonDocument JsonDocument::getElementObject(int index, std::string_view path) const
{
    const Found found = elementAt(state_->root, index, path);
    JsonDocument result;
    // An element that does not exist gives empty text, which leaves the result with no value
    // rather than an empty object.
    result.load(found.valid ? jsonText(found.value) : std::string());
    return result;
}

std::string JsonDocument::getElement(int index, std::string_view path, bool asJson) const
{
    const Found found = elementAt(state_->root, index, path);
    if (asJson)
        return found.valid ? jsonText(found.value) : std::string();
    // The engine's own text: numbers in their shortest form, not "%.13g".
    if (typeOf(found) == JsonType::number)
        return javascriptNumber(numberAt(found));
    return textOf(found);
}

void JsonDocument::setElement(int index, std::string_view value, bool valueIsJson)
{
    std::optional<Json> newValue = valueFrom(value, valueIsJson);
    // The index becomes an ordinary key, so an array grows as in assign and an object root gets a
    // member with that number as its name.
    if (newValue)
        assign(state_->root, {std::to_string(index)}, std::move(*newValue));
}

void JsonDocument::removeAt(int index)
{
    if (!state_->root || !state_->root->is_array())
        return;
    Json::array_t& elements = state_->root->get_ref<Json::array_t&>();
    const long long size = static_cast<long long>(elements.size());
    // A negative index counts from the end and stops at the start: with 5 elements, -2 removes the
    // one at 3 and -9 the one at 0. An index past the end removes nothing.
    const long long start = index < 0 ? std::max(size + index, 0LL) : index;
    if (start < size)
        elements.erase(elements.begin() + start);
}

void JsonDocument::removePath(std::string_view path)
{
    const size_t open = path.find('[');
    // For "list[2]" this is "list", and the digits between the brackets give 2. Without a bracket
    // it is the whole path and the index stays 0.
    const std::string_view arrayPath = path.substr(0, open);
    int index = 0;
    if (open != std::string_view::npos) {
        const std::string_view digits = path.substr(open + 1, path.find(']', open) - open - 1);
        std::from_chars(digits.data(), digits.data() + digits.size(), index);
    }
    // The removal works on a separate document, which is then written back as text. If the path
    // names nothing, that text is empty and setMemberJson changes nothing.
    JsonDocument array;
    array.load(getText(arrayPath, true));
    array.removeAt(index);
    setMemberJson(arrayPath, array.toJson());
}

// Changes the State in place, unlike load, so documents sharing it see the new root too. Other
// kinds than these three leave the value as it is.
void JsonDocument::reset(JsonType kind)
{
    if (kind == JsonType::nullOrNothing || kind == JsonType::object)
        state_->root = Json::object();
    else if (kind == JsonType::array)
        state_->root = Json::array();
}

void JsonDocument::setRoot(std::string_view value, bool valueIsJson)
{
    // JSON that cannot be parsed leaves the old root in place. A quoted text stays a text here, as
    // load's second reading does not apply.
    std::optional<Json> newValue = valueFrom(value, valueIsJson);
    if (newValue)
        state_->root = std::move(newValue);
}

bool JsonDocument::has(std::string_view path) const
{
    // A member that is null counts as absent, and an empty path is always false, since it does not
    // name the root here.
    const JsonType type = typeOf(find(state_->root, path, false, false));
    return type != JsonType::nullOrNothing && type != JsonType::invalid;
}

int JsonDocument::getKeys(std::vector<std::string>& keys, std::string_view path) const
{
    // Emptied first, so names from an earlier call do not remain when the path finds nothing.
    keys.clear();
    const Found found = find(state_->root, path, true, true);
    if (found.valid && found.value != nullptr) {
        if (found.value->is_object()) {
            for (const auto& [name, member] : found.value->items())
                keys.push_back(name);
        } else if (found.value->is_array()) {
            // Array elements are listed by their indexes as text, "0", "1" and so on, the form in
            // which the keys of a path are kept.
            for (size_t i = 0; i < found.value->size(); ++i)
                keys.push_back(std::to_string(i));
        }
    }
    return static_cast<int>(keys.size());
}

JsonType JsonDocument::getType(std::string_view path) const
{
    // Here an empty path names the root, so the type of the whole document can be asked for.
    return typeOf(find(state_->root, path, false, true));
}

void JsonDocument::clear()
{
    state_->root = Json::object();
}

} // namespace mirevan::support
