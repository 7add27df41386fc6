/*
 * Chooses the EULA file of a package for a language and returns its text. loadEula() reads the
 * file that findEula() picks, and findEula() tries the language, its fallback and then English,
 * each through checkFallbackPath(). That method also checks the language before it becomes part of
 * a path. The only state is the fallback table, built on first use and read-only afterwards.
 */
#include "service/core/eulaprovider.h"

#include <map>
#include <string>
#include <utility>

#include "base/vkfile.h"
#include "base/vklogger.h"

namespace vks {

namespace {

const std::map<std::u16string, std::u16string>& fallbackTable() {
    static const std::map<std::u16string, std::u16string> table = [] {
        static const std::pair<const char16_t*, const char16_t*> entries[] = {
            {u"de", u"en"}, {u"es", u"en"}, {u"ga", u"en"}, {u"fr", u"en"}, {u"uk", u"en"},
            {u"is", u"en"}, {u"el", u"en"}, {u"en", u"de"}, {u"he", u"en"}, {u"hu", u"en"},
            {u"fi", u"en"}, {u"ar", u"en"}, {u"it", u"en"}, {u"pt", u"es"}, {u"cs", u"en"},
            {u"nl", u"en"}, {u"sv", u"en"}, {u"hr", u"de"}, {u"pl", u"de"}, {u"no", u"da"},
            {u"tr", u"en"}, {u"pt", u"es"}, {u"ru", u"en"}, {u"lb", u"en"}, {u"ro", u"en"},
            {u"lt", u"en"}, {u"zh", u"en"}, {u"sk", u"en"}, {u"da", u"en"}, {u"sq", u"en"},
            {u"sr", u"en"}, {u"mg", u"en"}, {u"sl", u"en"}, {u"az", u"en"}, {u"jp", u"en"},
        };
        std::map<std::u16string, std::u16string> map;
        // emplace keeps the first value of a key that is listed twice.
        for (const auto& [code, fallback] : entries) map.emplace(code, fallback);
        return map;
    }();
    return table;
}

// The language code names one folder inside the package: it must not reach elsewhere.
bool isPlainName(const VKString& language) {
    // Only the whole names are refused: "a..b" contains no separator and stays a single folder
    // name.
    if (language == u"." || language == u"..") return false;
    for (char16_t c : language) {
        if (c == u'/' || c == u'\\' || c == 0) return false;
    }
    return true;
}

}  // namespace

VKString EulaProvider::fallbackLanguage(const VKString& language) {
    const auto& table = fallbackTable();
    // One exact, case-sensitive step: "hr" gives "de" and the entry of "de" is not followed, while
    // "HR" has no entry and gives "en".
    const auto it = table.find(std::u16string(language.view()));
    return it != table.end() ? VKString(it->second.c_str()) : VKString(u"en");
}

VKString EulaProvider::checkFallbackPath(const VKString& language, const VKString& folder) {
    // An empty language would turn the path into "/EULA.txt" directly below the folder, outside
    // any language.
    if (language.isEmpty()) {
        logf(LOG_ERROR, u"checkFallbackPath() iso is empty.");
        return VKString();
    }
    if (!isPlainName(language)) {
        logf(LOG_ERROR, u"checkFallbackPath() iso is not a plain language code: \"%1\"", language);
        return VKString();
    }
    VKString found;
    if (!VKDir::findIgnoringCase(folder, language + u"/EULA.txt", found)) return VKString();
    return found;
}

VKString EulaProvider::findEula(const VKString& language, const VKString& folder) {
    VKString path = checkFallbackPath(language, folder);
    if (!path.isEmpty()) return path;
    logf(LOG_WARNING, u"Cannot find any EULA for ISO %1. Fallback handling.", language);
    const VKString fallback = fallbackLanguage(language);
    path = checkFallbackPath(fallback, folder);
    // For "pt" the order is pt, es, en. For "fr" the fallback was already English, so it is not
    // searched again.
    if (path.isEmpty() && fallback != u"en") {
        path = checkFallbackPath(VKString(u"en"), folder);
    }
    return path;
}

VKString EulaProvider::loadEula(const VKString& language, const VKString& folder) {
    const VKString path = findEula(language, folder);
    if (path.isEmpty()) return VKString();
    VKStringA bytes;
    if (!readWholeFile(path, bytes)) {
        logf(LOG_ERROR, u"Failed to load EULA");
        // Drops whatever a failed read left behind, so the caller gets an empty text and not part
        // of a licence.
        bytes.clear();
    }
    return fromUtf8(bytes.view());
}

}  // namespace vks
