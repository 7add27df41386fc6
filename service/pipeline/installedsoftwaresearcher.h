// What is installed: every product of the maker keeps a record below InstalledPrograms. The
// searcher reads them all on a thread of its own; when asked, it first looks for products of an
// older generation in the system's package database and writes records for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/vkstring.h"
#include "base/vkthread.h"
#include "base/vkversion.h"

namespace vks {

// One installed product.
struct InstalledProgram {
    VKString OsteroName;
    VKString DisplayName;
    VKString InstallLocation;
    VKVersion installedVersion;  // 0.0.0.0 when the record has no valid version
    bool isDevVersion = false;
};

using InstalledProgramMap = std::map<VKString, InstalledProgram>;

// A product of an older generation: the package that installed it and what its record says.
struct LegacyProduct {
    VKString upgradeCode;  // names its record below InstalledPrograms
    std::string package;   // the package database's name
    VKString osteroName;
    VKString displayName;
};

// What the package database knows of one package; nothing when it is not installed.
struct LegacyPackageInfo {
    VKString version;          // as the database writes it
    VKString installLocation;  // may be empty
};

class InstalledSoftwareSearcher : public VKThread {
public:
    // Created on first use, not started until asked.
    static InstalledSoftwareSearcher* getInstance();
    static void destroyInstance();
    ~InstalledSoftwareSearcher() override;

    // Starts a search. While one runs, the request is remembered instead: one more search
    // follows the running one (with the legacy search when any request asked for it), so a
    // caller never reads a result that began before its request.
    void start(bool searchOld);
    // No search runs or is due.
    bool isIdle() const;
    // Waits without a time limit until the searcher is idle.
    void waitIdle();
    // The result of the last completed search.
    void getResult(InstalledProgramMap& out) const;

    // The legacy product table.
    static const std::vector<LegacyProduct>& legacyTable();
    // A version text as the legacy records keep it: every dot-separated part without leading
    // blanks, control characters and zeros ("0" when nothing else is left), trailing blanks,
    // control characters and dots removed. "02.01.0030" gives "2.1.30".
    static VKString normalizeLegacyVersion(const VKString& text);
    // A version of the package database without its epoch ("1:") and revision ("-2").
    static VKString upstreamVersion(const VKString& text);
    // Asks the package database about one package (platform part).
    static std::optional<LegacyPackageInfo> queryLegacyPackage(const std::string& package);

protected:
    uint32_t executeThread() override;

private:
    InstalledSoftwareSearcher() = default;
    void runLegacySearch();
    static InstalledProgramMap readRecords();

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_idle;
    InstalledProgramMap m_result;
    bool m_searchOld = false;
    bool m_again = false;    // a request came during the running search
    bool m_running = false;  // a search runs or is about to
};

}  // namespace vks

using vks::InstalledProgram;
using vks::InstalledProgramMap;
using vks::InstalledSoftwareSearcher;
