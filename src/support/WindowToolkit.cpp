/*
 * Turns a control into its form name with a switch expanded from MIREVAN_CONTROLS.
 */
#include "support/WindowToolkit.h"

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
