// The service's picture of one product: the versions the update server offers, merged with
// what is installed, and the snapshot map that readers copy the software list into.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/vkstring.h"
#include "base/vkversion.h"

namespace vks {

// One version of a product. The flags are those of the version itself.
struct SoftwareVersion {
    SoftwareVersion() = default;
    explicit SoftwareVersion(const VKVersion& v) : version(v) {}

    bool isDev() const { return version.isDev(); }
    bool isOfficial() const { return version.isOfficial(); }
    void setDev(bool value) { version.setDev(value); }
    void setOfficial(bool value) { version.setOfficial(value); }

    VKVersion version;  // default 0.0.0.0, isDev false, isOfficial true
};

// One product as the update server offers it, merged with the installed state.
struct Software {
    // Versions in the order the server listed them.
    std::vector<SoftwareVersion> availableVersions;
    // Version -> position in availableVersions (the last occurrence of a repeated version).
    std::map<VKVersion, int32_t> versionIndex;
    // Position of the greatest version (the last of equal ones); 0 while there is none.
    int32_t newestVersionIndex = 0;
    // 0.0.0.0: not installed.
    SoftwareVersion installedVersion;
    // The product's name on the update server: its key everywhere.
    VKString OsteroName;
    VKString DisplayName;
    bool AutoUpdateEnabled = true;
    bool isInternal = false;

    // The version at newestVersionIndex, or a default version when there is none.
    SoftwareVersion newestVersion() const;
    // Position of an exactly equal version, or nothing when it is not listed.
    std::optional<int32_t> findVersion(const VKVersion& version) const;
    // Appends a version as the server lists it and keeps both indexes current.
    void appendVersion(const SoftwareVersion& version);

    // Reads AutoUpdateEnabled from the product's InstalledPrograms record (found by its
    // OsteroName value). False, and the flag unchanged, when no record names the product.
    bool loadAutoUpdate();
    // Writes AutoUpdateEnabled into that record; false when no record names the product.
    bool saveAutoUpdate() const;
};

// An ordered map whose assign() makes it an independent copy of another map. Readers of
// shared lists always work on such copies.
template <class Key, class Value>
class AbstractSnapshot_map : public std::map<Key, Value> {
public:
    using Base = std::map<Key, Value>;
    AbstractSnapshot_map() = default;
    AbstractSnapshot_map(const AbstractSnapshot_map&) = default;
    AbstractSnapshot_map& operator=(const AbstractSnapshot_map&) = default;
    virtual ~AbstractSnapshot_map() = default;

    virtual void assign(const Base& source) {
        this->clear();
        for (const auto& entry : source) this->insert(entry);
    }
};

// All products, keyed by OsteroName.
using SoftwareSnapshot = AbstractSnapshot_map<VKString, Software>;

}  // namespace vks

using vks::AbstractSnapshot_map;
using vks::Software;
using vks::SoftwareSnapshot;
using vks::SoftwareVersion;
