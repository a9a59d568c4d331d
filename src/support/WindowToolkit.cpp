#include "WindowToolkit.h"

const char* controlName(Control control)
{
    switch (control) {
    case Control::分组框2:
        return "分组框2";
    case Control::按钮_登录:
        return "按钮_登录";
    case Control::单选框1:
        return "单选框1";
    case Control::单选框2:
        return "单选框2";
    case Control::单选框3:
        return "单选框3";
    case Control::单选框4:
        return "单选框4";
    case Control::单选框5:
        return "单选框5";
    case Control::单选框6:
        return "单选框6";
    case Control::按钮_获取:
        return "按钮_获取";
    case Control::超级列表框_主页:
        return "超级列表框_主页";
    case Control::外形框1:
        return "外形框1";
    case Control::图片框1:
        return "图片框1";
    case Control::标签8:
        return "标签8";
    case Control::分组框1:
        return "分组框1";
    case Control::标签1:
        return "标签1";
    case Control::透明标签_选择输出格式:
        return "透明标签_选择输出格式";
    case Control::组合框_选择输出格式:
        return "组合框_选择输出格式";
    case Control::透明标签_当前下载路径:
        return "透明标签_当前下载路径";
    case Control::编辑框_下载路径:
        return "编辑框_下载路径";
    case Control::按钮_路径:
        return "按钮_路径";
    case Control::按钮_下载:
        return "按钮_下载";
    }
    return "";
}
