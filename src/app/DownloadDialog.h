#pragma once

#include <cstdint>
#include <optional>
#include <string>

class QWidget;

namespace mirevan::app {

// Downloads `url` into `path` on a worker thread behind a modal progress dialog (bytes, percent
// when the size is known, a cancel button): the window keeps repainting, and the user can do
// nothing else until it ends. True when the whole body, at most `maxBytes`, was written;
// cancelling is a failure.
bool downloadWithProgress(QWidget* parent, const std::string& url, const std::string& path,
    std::optional<std::uint64_t> maxBytes = std::nullopt);

} // namespace mirevan::app
