#include "gui/Source/GUI/HighDpi/highdpi.h"

#include <QCoreApplication>

namespace vks::gui {

void enableHighDpiScaling() {
    // Attributes set after the application object exists have no effect; Qt warns then.
    if (QCoreApplication::instance() != nullptr) return;
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
}

}  // namespace vks::gui
