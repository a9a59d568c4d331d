#pragma once

namespace mirevan::app {

// The main window's controls, named as in the form. One list gives both the enumerators and
// their names, so the two cannot drift apart.
#define MIREVAN_CONTROLS(X)  \
    X(分组框2)               \
    X(按钮_登录)             \
    X(单选框1)               \
    X(单选框2)               \
    X(单选框3)               \
    X(单选框4)               \
    X(单选框5)               \
    X(单选框6)               \
    X(按钮_获取)             \
    X(超级列表框_主页)       \
    X(外形框1)               \
    X(图片框1)               \
    X(标签8)                 \
    X(分组框1)               \
    X(标签1)                 \
    X(按钮_设置)             \
    X(标签_设置)             \
    X(透明标签_当前下载路径) \
    X(编辑框_下载路径)       \
    X(按钮_路径)             \
    X(按钮_下载)

// moc cannot read Chinese enumerators inside a namespace; it needs none of them.
#ifndef Q_MOC_RUN
enum class Control
{
#define MIREVAN_ENUMERATOR(name) name,
    MIREVAN_CONTROLS(MIREVAN_ENUMERATOR)
#undef MIREVAN_ENUMERATOR
};
#else
enum class Control;
#endif

// The form name of a control; it is also the widget's object name.
const char* controlName(Control control);

// The window's menus, shown only as popups.
enum class WindowMenu
{
    C, // the lesson list's context menu
    account, // the login button's once logged in: 退出登录
};

// The columns of the lesson list, left to right.
enum class LessonColumn
{
    lectureTime, // "讲解时间"; an imported link list puts its serial numbers here
    link, // "M3U8地址"
    fileName, // "文件名称"
    duration, // "时长"
    progress, // "进度"
    status, // "状态"
};

// What a row of the lesson list holds beside what its cells show.
enum class RowData
{
    lessonId, // the shop's id for a lesson of the catalogue
    grade, // the grade ("3") of a lesson of the catalogue
    writtenPath, // the file a batch converted it to, or found complete
};

} // namespace mirevan::app
