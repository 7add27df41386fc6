#include "gui/Source/StyleSheetLoader/stylesheetloader.h"

#include <QFile>

namespace vks::gui {

bool loadStyleSheet(const QString& path, QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    text = QString::fromUtf8(file.readAll());
    return !text.isEmpty();
}

}  // namespace vks::gui
