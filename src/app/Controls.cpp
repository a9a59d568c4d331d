/*
 * Looks up a control's form name in a switch generated from MIREVAN_CONTROLS, stringizing each
 * enumerator.
 */
#include "app/Controls.h"

namespace mirevan::app {

const char* controlName(Control control)
{
    switch (control) {
#define MIREVAN_NAME(name) \
    case Control::name:    \
        return #name;
        MIREVAN_CONTROLS(MIREVAN_NAME)
#undef MIREVAN_NAME
    }
    return "";
}

} // namespace mirevan::app
