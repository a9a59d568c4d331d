#pragma once

#include "convert/TranscoderInstaller.h"

class QWidget;

namespace mirevan::app {

class WindowToolkit;

// The transcoder installation's questions and notices as message boxes, and its download behind
// a progress dialog over `parent`.
convert::InstallPrompts installPrompts(WindowToolkit& toolkit, QWidget* parent);

} // namespace mirevan::app
