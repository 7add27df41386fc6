// The licence text (EULA) of a package in the GUI's language, with a fallback to a related
// language or to English when the package has no text in that language.
#pragma once

#include "base/vkstring.h"

namespace vks {

class EulaProvider {
public:
    // The text of the EULA file to use (UTF-8 decoded), empty when none exists. Invalid
    // UTF-8 raises VKException "UTF8 decoding failed!".
    static VKString loadEula(const VKString& language, const VKString& folder);
    // The path of the file to use: the language's own, its fallback's, or the English one;
    // empty when none exists.
    static VKString findEula(const VKString& language, const VKString& folder);
    // The path of folder/<language>/EULA.txt when that file exists (names matched ignoring
    // case), otherwise empty. A language that is not a plain name is never looked up.
    static VKString checkFallbackPath(const VKString& language, const VKString& folder);
    // The language tried next; "en" for languages without an entry.
    static VKString fallbackLanguage(const VKString& language);
};

}  // namespace vks

using vks::EulaProvider;
