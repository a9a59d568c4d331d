#pragma once

#include <string>
#include <string_view>

namespace mirevan::convert {

// What a lesson is, whatever its file is called: the shop's id for it where its catalogue gives
// one, and its link without query and fragment, so that a list exported again with fresh tokens
// names the same lesson.
struct LessonIdentity
{
    std::string id {};
    std::string link {};
};

LessonIdentity lessonIdentity(std::string_view link, std::string_view id = {});

// Whether the two name one lesson: by their ids when both have one, otherwise by their links.
bool sameLesson(const LessonIdentity& a, const LessonIdentity& b);

} // namespace mirevan::convert
