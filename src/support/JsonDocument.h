#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirevan::support {

// What a path of a JsonDocument leads to; the values are the document's numeric type codes.
enum class JsonType
{
    nullOrNothing = 0,
    boolean = 1,
    number = 2,
    object = 4,
    array = 5,
    text = 6,
    invalid = -1, // the path selects nothing
};

// One JSON value, the document, read and written through path expressions such as
// `data.code`, `data['user_info']['app_id']` or `data['goods_list'][3].title`.
//
// Paths: a name ([A-Za-z_$] then letters, digits, "_", "$"; any non-ASCII character counts as a
// letter) or, where allowed, a bracket selector first; then ".name", "[digits]", "['name']" or
// "[\"name\"]" selectors. A selector picks a member of an object or an element of an array; from
// any other value it picks nothing, and a path that runs through null or nothing is invalid.
// getText, getObject, getCount and getKeys let a path begin with a bracket selector (`[0].title`
// on an array root); an empty path is the root where an operation says so.
//
// Numbers are doubles. Texts are UTF-8. No operation throws or shows anything: an invalid path
// gives "", 0, false or no change.
class JsonDocument
{
public:
    JsonDocument(); // an empty object
    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

    // A document that shares this one's value: a change through either shows in both. A later
    // load gives this document a value of its own again.
    JsonDocument copy() const;

    // Replaces the document by the value read from `jsonText`; true when it is neither null nor
    // nothing. Empty or blank text gives nothing, text that is not JSON gives null; a JSON text
    // value is read once more as JSON ("\"9004\"" loads as the number 9004).
    bool load(std::string_view jsonText);
    // The JSON text of the document: no white space, members in order, "" for nothing.
    std::string toJson() const;

    void setMember(std::string_view key, std::string_view value, bool valueIsJson = false);
    void setMemberJson(std::string_view key, std::string_view jsonText);
    // The number after a round trip through "%.13g": digits beyond the 13th are lost.
    void setMemberNumber(std::string_view key, double number);

    double getNumber(std::string_view path) const;
    std::string getJsonAt(std::string_view path) const;
    // Texts as they are, numbers as "%.13g" with a three-digit exponent, true "-1", false "0",
    // everything else ""; with `asJson` the value's JSON text.
    std::string getText(std::string_view path, bool asJson = false) const;
    // A new, independent document holding the value at `path`.
    JsonDocument getObject(std::string_view path) const;
    int getCount(std::string_view path = {}) const;
    void push(std::string_view value, std::string_view path = {}, bool valueIsJson = false);
    JsonDocument getElementObject(int index, std::string_view path = {}) const;
    std::string getElement(int index, std::string_view path = {}, bool asJson = false) const;
    void setElement(int index, std::string_view value, bool valueIsJson = false);
    // Removes an element of the root array; a negative index counts from the end.
    void removeAt(int index);
    // Removes the array element named by a path such as `data.list[2]`.
    void removePath(std::string_view path);
    // nullOrNothing or object: an empty object; array: an empty array; anything else: no change.
    void reset(JsonType kind);
    void setRoot(std::string_view value, bool valueIsJson = false);
    bool has(std::string_view path) const;
    int getKeys(std::vector<std::string>& keys, std::string_view path = {}) const;
    JsonType getType(std::string_view path = {}) const;
    void clear();

private:
    struct State;
    explicit JsonDocument(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace mirevan::support
