// The catalogue folder the server answers from: one folder per product, one subfolder per
// version. The folder is read on every request, so edits show up without a restart.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/update-server/unique_fd.h"

namespace updsrv {

using VersionNumbers = std::array<std::uint32_t, 4>;

struct CatalogueVersion {
    std::string text;  // the folder name, as listed to clients
    VersionNumbers numbers{};
    bool isDev = false;
};

struct CatalogueProduct {
    std::string name;                        // folder name; the product's identifier on the wire
    std::string displayName;                 // UTF-8
    bool internal = false;                   // offered only to internal sessions
    std::vector<CatalogueVersion> versions;  // ascending

    // A product all of whose versions are development versions is listed only in developer mode.
    bool onlyDevVersions() const;
    const CatalogueVersion* findVersion(const VersionNumbers& numbers) const;
    // The version a login's RequestedSW names. Clients write three components, so a request
    // of three matches the greatest version with those three; four must match exactly.
    const CatalogueVersion* findRequested(std::string_view text) const;
};

// A version folder name: one to four decimal components separated by dots, nothing else.
bool parseVersionFolder(std::string_view text, VersionNumbers& out);

// A version text the way clients write it: leading components, text after the last number
// ignored; false (and all zero) when malformed.
bool parseVersionText(std::string_view text, VersionNumbers& out);

// Splits a name sent by a client into relative path parts. Backslashes count as separators.
// Refused (nullopt): empty names, NUL bytes, absolute names, a drive prefix, any ".." part.
std::optional<std::vector<std::string>> splitWireName(std::string_view name);

// Makes `text` valid UTF-8 for an XML or JSON answer: invalid sequences become U+FFFD and
// control characters other than tab, CR and LF are dropped.
std::string sanitizeUtf8(std::string_view text);

class Catalogue {
public:
    explicit Catalogue(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    // Reads all products, sorted by name. Folders that cannot be products or versions are
    // skipped and described in `warnings`.
    std::vector<CatalogueProduct> load(std::vector<std::string>* warnings = nullptr) const;
    std::optional<CatalogueProduct> find(std::string_view name,
                                         std::vector<std::string>* warnings = nullptr) const;

    struct OpenedFile {
        UniqueFd fd;
        std::uint64_t size = 0;
        std::string error;  // empty on success
    };

    // Opens a regular file named by a client, strictly inside the catalogue: no part may be a
    // symbolic link, parts are matched ignoring ASCII case when there is no exact match, and
    // files of internal products are found only when `allowInternal` is set.
    OpenedFile openFile(std::string_view wireName, bool allowInternal) const;

private:
    std::optional<CatalogueProduct> readProduct(const std::filesystem::path& folder,
                                                std::vector<std::string>* warnings) const;

    std::filesystem::path root_;
};

}  // namespace updsrv
