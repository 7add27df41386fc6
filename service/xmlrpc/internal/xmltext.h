// Text of the control interface's answers. Strings travel byte for byte as UTF-8, CR included.
// Characters that would make the whole answer unreadable become U+FFFD: those XML 1.0 cannot
// carry at all (control characters other than tab, LF and CR, unpaired surrogates, U+FFFE,
// U+FFFF) and those outside the BMP, which xmlrpc-c (encoder and reader) refuses.
#pragma once

#include <string>

#include "base/vkstring.h"

namespace vks::xmlrpc {

// UTF-8 with the characters XML cannot carry replaced (for the xmlrpc-c value model).
std::string toWireText(const VKString& text);

// Appends `text` as XML character data: UTF-8, the five specials as entities, CR as "&#13;"
// (a parser turns a raw CR into LF), and the characters XML cannot carry replaced.
void appendXmlText(std::string& out, const VKString& text);

}  // namespace vks::xmlrpc
