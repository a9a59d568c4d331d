// Loads arbitrary text as a JSON document, reads it through paths (fixed ones and one taken from
// the input) and writes it back as JSON text. A crash, a sanitizer report, or a JSON text that
// does not read back to itself is a finding.

#include "support/JsonDocument.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace mirevan::support;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is also used as a path; the whole input is the document.
    const std::string_view path = input.substr(0, std::min<size_t>(input.find('\n'), 64));

    JsonDocument document;
    document.load(input);
    std::vector<std::string> keys;
    for (const std::string_view p : {path, std::string_view("data.code"), std::string_view("data['list'][0].title"),
             std::string_view("[0].title"), std::string_view("")}) {
        document.getText(p);
        document.getText(p, true);
        document.getType(p);
        document.getCount(p);
        document.getKeys(keys, p);
        document.getNumber(p);
        document.has(p);
        document.getObject(p).toJson();
        document.getElement(0, p);
    }

    const std::string json = document.toJson();
    if (document.getType() != JsonType::text && !json.empty()) {
        JsonDocument again;
        again.load(json);
        if (again.toJson() != json)
            __builtin_trap();
    }

    document.setMember(path, input);
    document.push(input, path, true);
    document.removePath(path);
    document.toJson();
    return 0;
}
