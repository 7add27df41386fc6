// The records the window passes through queued signals.
#pragma once

#include <QMetaType>

#include "gui/Source/XmlRpcClientHandler/guirecords.h"

Q_DECLARE_METATYPE(vks::gui::InfoMessage)
Q_DECLARE_METATYPE(vks::gui::SoftwareRef)
Q_DECLARE_METATYPE(vks::gui::DownloadStateRef)

namespace vks::gui {
// Registers them under the names "InfoMessage", "SoftwareRef" and "DownloadStateRef".
void registerGuiMetaTypes();
}  // namespace vks::gui
