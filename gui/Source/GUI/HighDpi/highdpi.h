// Qt's high-DPI scaling for the GUI: sizes in the views are device-independent pixels, so a
// scale factor of 2 (QT_SCALE_FACTOR=2, or a 192 dpi screen) doubles bars, buttons and icons
// together with the fonts. Must run before the QApplication is created.
#pragma once

namespace vks::gui {

void enableHighDpiScaling();

}  // namespace vks::gui
