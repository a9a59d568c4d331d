// Takes arbitrary bytes as a dropped link-list file. A crash, a sanitizer report, or a lesson
// without a link, without a name, with a name no file may have, or out of order is a finding.

#include "convert/LinkList.h"
#include "support/TextRules.h"

#include <cstdint>
#include <string_view>

using namespace mirevan::convert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LinkListResult list = parseLinkList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (list.error.has_value() == !list.rows.empty())
        __builtin_trap();
    for (size_t i = 0; i < list.rows.size(); ++i) {
        const LinkListRow& row = list.rows[i];
        if (row.serial != static_cast<int>(i) + 1 || row.link.empty() || row.name.empty()
            || mirevan::support::sanitizeFileName(row.name) != row.name)
            __builtin_trap();
    }
    return 0;
}
