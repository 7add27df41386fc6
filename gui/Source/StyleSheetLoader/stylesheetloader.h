#pragma once

#include <QString>

namespace vks::gui {

// Reads a whole resource or file as UTF-8 text. True only when it could be opened and the
// text is not empty.
bool loadStyleSheet(const QString& path, QString& text);

}  // namespace vks::gui
