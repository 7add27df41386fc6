/*
 * Keeps a product's version list together with its two indexes, and stores the product's
 * auto-update choice in the registry. appendVersion() maintains what findVersion() and
 * newestVersion() read, so versions should be added through it. Loading and saving the choice both
 * search for the product's record anew.
 */
#include "service/state/software.h"

#include "base/vkconstants.h"
#include "base/vkregistry.h"

namespace vks {

namespace {

// Opens the product's record below InstalledPrograms: the first subkey, in enumeration order,
// whose OsteroName value equals `name` exactly.
bool openProductRecord(const VKString& name, VKRegistry& record) {
    VKRegistry programs;
    programs.setAccessMask(KEY_ALL_ACCESS);
    if (!programs.open(constants::kInstalledProgramsKey)) return false;
    const VKString base = VKString(constants::kInstalledProgramsKey) + u"\\";
    for (const VKString& subkey : programs.enumSubKeys()) {
        record.setAccessMask(KEY_ALL_ACCESS);
        // A subkey that cannot be opened is skipped. On a match the record stays open, because the
        // caller reads or writes through it.
        if (!record.open(base + subkey)) continue;
        if (record.readString(constants::kValueOsteroName, VKString()) == name) return true;
        record.close();
    }
    return false;
}

}  // namespace

SoftwareVersion Software::newestVersion() const {
    // The index is 0 even for an empty list, so the range check is what leads to the default
    // version there.
    if (newestVersionIndex >= 0 &&
        static_cast<std::size_t>(newestVersionIndex) < availableVersions.size())
        return availableVersions[static_cast<std::size_t>(newestVersionIndex)];
    return SoftwareVersion();
}

std::optional<int32_t> Software::findVersion(const VKVersion& version) const {
    auto it = versionIndex.find(version);
    if (it == versionIndex.end()) return std::nullopt;
    return it->second;
}

void Software::appendVersion(const SoftwareVersion& version) {
    availableVersions.push_back(version);
    const auto position = static_cast<int32_t>(availableVersions.size() - 1);
    versionIndex[version.version] = position;
    if (availableVersions.size() == 1) {
        newestVersionIndex = 0;
        return;
    }
    const SoftwareVersion current = newestVersion();
    // Equal versions also move the index: appending 1.0, 3.0, 3.0 and 2.0 gives 0, 1, 2 and stays
    // at 2.
    if (!version.version.less(current.version)) newestVersionIndex = position;
}

bool Software::loadAutoUpdate() {
    VKRegistry record;
    if (!openProductRecord(OsteroName, record)) return false;
    // A record without the value counts as enabled.
    AutoUpdateEnabled = record.readBool(constants::kValueAutoUpdateEnabled, true);
    return true;
}

bool Software::saveAutoUpdate() const {
    VKRegistry record;
    if (!openProductRecord(OsteroName, record)) return false;
    return record.writeDWORD(constants::kValueAutoUpdateEnabled, AutoUpdateEnabled ? 1u : 0u);
}

}  // namespace vks
