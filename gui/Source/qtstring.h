// VKString <-> QString: both hold UTF-16.
#pragma once

#include <QString>

#include "base/vkstring.h"

namespace vks::gui {

// Passes the length explicitly, so a zero character inside the text does not cut it short;
// fromUtf16 copies the characters.
inline QString toQString(const VKString& s) {
    return QString::fromUtf16(s.c_str(), static_cast<int>(s.length()));
}

inline VKString fromQString(const QString& s) {
    return VKString(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<uint32_t>(s.size()));
}

}  // namespace vks::gui
