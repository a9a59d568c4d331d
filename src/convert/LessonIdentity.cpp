/*
 * Builds lesson identities and compares them.
 */
#include "convert/LessonIdentity.h"

namespace mirevan::convert {

LessonIdentity lessonIdentity(std::string_view link, std::string_view id)
{
    return {.id = std::string(id), .link = std::string(link.substr(0, link.find_first_of("?#")))};
}

bool sameLesson(const LessonIdentity& a, const LessonIdentity& b)
{
    if (!a.id.empty() && !b.id.empty())
        return a.id == b.id;
    // Reached also when just one side has an id, since one id alone settles nothing.
    return a.link == b.link;
}

} // namespace mirevan::convert
