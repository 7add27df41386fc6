/*
 * Turns the folders below a root into sorted lists of products and versions, and opens files there
 * for clients. Listing and single lookup share one path: each product folder goes through
 * readProduct, which reads product.ini first so that version folders can be marked as development
 * versions while they are collected. Opening a file is a separate walk from the root, one name
 * part and one descriptor at a time, that consults readProduct only to learn whether the product
 * is internal. Nothing is cached between calls; the root path is the only state.
 */
#include "tools/update-server/catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

namespace updsrv {

namespace {

constexpr std::string_view kProductFile = "product.ini";

// Changes only A to Z whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unaltered.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// Returns a view into the caller's text, which must outlive the result. Text made only of blanks
// gives an empty view.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A product folder name must survive the "name|isDev" request text and stay visible.
bool usableProductName(std::string_view name) {
    // The leading dot test also covers "." and "..", not just hidden folders.
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
        // non-ASCII name would be refused.
        if (c == '|' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

// Gives no value for an unknown word, so the caller can warn and keep its current setting.
std::optional<bool> parseFlag(std::string_view value) {
    const std::string v = lowerAscii(value);
    if (v == "true" || v == "yes" || v == "1") return true;
    if (v == "false" || v == "no" || v == "0") return false;
    return std::nullopt;
}

void warn(std::vector<std::string>* warnings, std::string text) {
    if (warnings) warnings->push_back(std::move(text));
}

// Finds the entry of `dirFd` that `name` means: the exact name first, else the first of the
// names equal to it ignoring ASCII case (in byte order, so the choice is stable).
bool findEntry(int dirFd, const std::string& name, std::string& actual) {
    struct stat st {};
    // A symbolic link counts as found here; it is openFile that refuses it, through O_NOFOLLOW.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        actual = name;
        return true;
    }
    // closedir closes the descriptor it was given, so the scan works on a duplicate and dirFd
    // stays open for the caller. Both share one read position, hence the rewind before reading.
    const int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return false;
    DIR* dir = ::fdopendir(dupFd);
    if (!dir) {
        ::close(dupFd);
        return false;
    }
    ::rewinddir(dir);
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view candidate(entry->d_name);
        if (candidate == "." || candidate == "..") continue;
        // readdir returns entries in no fixed order, so the smallest match is kept. With "Readme"
        // and "README" present, a request for "readme" gives "README", as 'E' sorts before 'e'.
        if (equalsIgnoreAsciiCase(candidate, name) && (!found || candidate < actual)) {
            actual = std::string(candidate);
            found = true;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool CatalogueProduct::onlyDevVersions() const {
    // all_of is true for an empty list, so without the first test a product with no versions would
    // count as development only.
    return !versions.empty() &&
           std::all_of(versions.begin(), versions.end(), [](const auto& v) { return v.isDev; });
}

const CatalogueVersion* CatalogueProduct::findVersion(const VersionNumbers& numbers) const {
    for (const auto& v : versions) {
        if (v.numbers == numbers) return &v;
    }
    return nullptr;
}

const CatalogueVersion* CatalogueProduct::findRequested(std::string_view text) const {
    VersionNumbers numbers{};
    if (!parseVersionText(text, numbers)) return nullptr;
    if (const CatalogueVersion* exact = findVersion(numbers)) return exact;
    std::size_t dots = 0;
    for (std::size_t i = 0; i < text.size() && (isDigit(text[i]) || text[i] == '.'); ++i) {
        if (text[i] == '.') ++dots;
    }
    if (dots != 2) return nullptr;
    const CatalogueVersion* best = nullptr;
    for (const auto& v : versions) {
        if (v.numbers[0] == numbers[0] && v.numbers[1] == numbers[1] &&
            v.numbers[2] == numbers[2] && (!best || v.numbers[3] > best->numbers[3]))
            best = &v;
    }
    return best;
}

// Strict counterpart of parseVersionText: trailing text and numbers above 32 bits are refused
// instead of tolerated. Use the output only after a true result, since some failures leave the
// components read so far in it.
bool parseVersionFolder(std::string_view text, VersionNumbers& out) {
    out = {};
    std::size_t pos = 0;
    for (std::size_t component = 0; component < 4; ++component) {
        if (pos >= text.size() || !isDigit(text[pos])) return false;
        std::uint64_t value = 0;
        while (pos < text.size() && isDigit(text[pos])) {
            value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
            // Tested after each digit, so the 64-bit value cannot wrap however long the digit run
            // is.
            if (value > 0xFFFFFFFFull) return false;
            ++pos;
        }
        out[component] = static_cast<std::uint32_t>(value);
        if (pos == text.size()) return true;
        if (text[pos] != '.') return false;
        ++pos;
    }
    // Reached only when a dot follows the fourth number, as in "1.2.3.4.5".
    out = {};
    return false;
}

bool parseVersionText(std::string_view text, VersionNumbers& out) {
    out = {};
    std::size_t pos = 0;
    for (std::size_t component = 0; component < 4; ++component) {
        if (pos >= text.size() || !isDigit(text[pos])) {
            out = {};
            return false;
        }
        std::uint64_t value = 0;
        while (pos < text.size() && isDigit(text[pos])) {
            // Clamps instead of failing, so "1.99999999999" gives 4294967295 as its second
            // component. Clamping at each digit also keeps the 64-bit product from wrapping.
            value = std::min<std::uint64_t>(
                value * 10 + static_cast<std::uint64_t>(text[pos] - '0'), 0xFFFFFFFFull);
            ++pos;
        }
        out[component] = static_cast<std::uint32_t>(value);
        // Anything but a dot ends the version: "1.2beta" gives 1.2.0.0. A dot must be followed by
        // a digit, so "1.2.beta" is refused.
        if (pos >= text.size() || text[pos] != '.') return true;
        ++pos;
    }
    // A dot after the fourth number.
    out = {};
    return false;
}

std::optional<std::vector<std::string>> splitWireName(std::string_view name) {
    // The parts later reach system calls as C strings, which end at the first NUL; the name opened
    // would then differ from the name checked here.
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string path(name);
    // Done before the test for a leading slash, so names starting with a backslash are refused as
    // absolute too.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.front() == '/') return std::nullopt;

    std::vector<std::string> parts;
    std::size_t pos = 0;
    // Empty and "." parts vanish: "App\1.2\\.\setup.exe" gives App, 1.2 and setup.exe. After the
    // last part pos is one past the size, which ends the loop.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        std::string part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        // "C:" or "C:name" at the front is a drive prefix.
        if (parts.empty() && part.find(':') != std::string::npos) return std::nullopt;
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

std::string sanitizeUtf8(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            if (b0 >= 0x20 || b0 == '\t' || b0 == '\n' || b0 == '\r') out.push_back(text[i]);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // These bounds apply to the second byte only; later bytes may be anything from 0x80 to
        // 0xBF. Four lead bytes narrow them to shut out encodings that have the right shape but
        // are not valid UTF-8.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            // After F0, a second byte below 0x90 would be overlong; after F4, one above 0x8F would
            // go past U+10FFFF.
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        // len is still 0 for stray continuation bytes and for lead bytes that never occur in
        // UTF-8. The size test catches a sequence cut off by the end of the text.
        bool valid = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = (k == 1) ? lo : 0x80;
            const unsigned char max = (k == 1) ? hi : 0xBF;
            valid = b >= min && b <= max;
        }
        if (valid) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so a good character after a broken sequence survives: E2
            // 82 41 becomes two replacement characters and "A".
            out.append(kReplacement);
            ++i;
        }
    }
    return out;
}

std::optional<CatalogueProduct> Catalogue::readProduct(const std::filesystem::path& folder,
                                                       std::vector<std::string>* warnings) const {
    CatalogueProduct product;
    product.name = folder.filename().string();
    if (!usableProductName(product.name)) {
        warn(warnings, "skipping folder \"" + product.name + "\": not usable as a product name");
        return std::nullopt;
    }
    product.displayName = sanitizeUtf8(product.name);

    std::set<VersionNumbers> devVersions;
    std::ifstream ini(folder / kProductFile);
    std::string line;
    // A missing product.ini is no error: the stream fails to open, the loop never runs, and the
    // folder name and the defaults stand.
    while (ini && std::getline(ini, line)) {
        const std::string_view text = trim(line);
        // Section headers are skipped like comments, so a key means the same in whatever section
        // it stands.
        if (text.empty() || text.front() == '#' || text.front() == ';' || text.front() == '[') {
            continue;
        }
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            warn(warnings, product.name + "/product.ini: line without '=' ignored");
            continue;
        }
        const std::string key = lowerAscii(trim(text.substr(0, eq)));
        // Only the first '=' separates, so a value may itself contain that character.
        const std::string_view value = trim(text.substr(eq + 1));
        if (key == "name") {
            product.displayName = sanitizeUtf8(value);
        } else if (key == "internal") {
            if (const auto flag = parseFlag(value)) {
                product.internal = *flag;
            } else {
                warn(warnings, product.name + "/product.ini: internal must be true or false");
            }
        } else if (key == "dev_versions") {
            std::size_t pos = 0;
            // Repeated dev_versions lines add to the same set, and empty items such as a trailing
            // comma are ignored.
            while (pos <= value.size()) {
                std::size_t comma = value.find(',', pos);
                if (comma == std::string_view::npos) comma = value.size();
                const std::string_view item = trim(value.substr(pos, comma - pos));
                pos = comma + 1;
                if (item.empty()) continue;
                VersionNumbers numbers{};
                if (parseVersionFolder(item, numbers)) {
                    devVersions.insert(numbers);
                } else {
                    warn(warnings, product.name + "/product.ini: bad version \"" +
                                       std::string(item) + "\" in dev_versions");
                }
            }
        } else {
            warn(warnings, product.name + "/product.ini: unknown key \"" + key + "\"");
        }
    }

    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        // Links are not followed, so a link to a folder is not a version. If the status of one
        // entry cannot be read, only that entry is skipped, because the increment overwrites ec
        // before the loop tests it.
        if (ec || !std::filesystem::is_directory(status)) continue;
        CatalogueVersion version;
        version.text = it->path().filename().string();
        if (!parseVersionFolder(version.text, version.numbers)) {
            warn(warnings, product.name + "/" + version.text + ": not a version folder");
            continue;
        }
        version.isDev = devVersions.count(version.numbers) > 0;
        product.versions.push_back(std::move(version));
    }
    std::sort(product.versions.begin(), product.versions.end(), [](const auto& a, const auto& b) {
        return a.numbers != b.numbers ? a.numbers < b.numbers : a.text < b.text;
    });
    // "1.2" and "1.2.0.0" are the same version to a client; keep the first.
    const auto dup = std::unique(
        product.versions.begin(), product.versions.end(), [&](const auto& a, const auto& b) {
            if (a.numbers != b.numbers) return false;
            warn(warnings, product.name + "/" + b.text + ": same version as " + a.text);
            return true;
        });
    product.versions.erase(dup, product.versions.end());
    return product;
}

std::vector<CatalogueProduct> Catalogue::load(std::vector<std::string>* warnings) const {
    std::vector<CatalogueProduct> products;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec || !std::filesystem::is_directory(status)) continue;
        if (auto product = readProduct(it->path(), warnings))
            products.push_back(std::move(*product));
    }
    // ec is still set here only if the folder could not be opened or the iteration broke off;
    // products read before that are still returned.
    if (ec) warn(warnings, "catalogue folder " + root_.string() + ": " + ec.message());
    std::sort(products.begin(), products.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return products;
}

std::optional<CatalogueProduct> Catalogue::find(std::string_view name,
                                                std::vector<std::string>* warnings) const {
    // Allows a single path component only, so the lookup stays directly below the root. The name
    // is used as given, without the case-insensitive fallback of openFile.
    if (!usableProductName(name) || name.find('/') != std::string_view::npos || name == "..") {
        return std::nullopt;
    }
    const std::filesystem::path folder = root_ / std::string(name);
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) {
        return std::nullopt;
    }
    return readProduct(folder, warnings);
}

Catalogue::OpenedFile Catalogue::openFile(std::string_view wireName, bool allowInternal) const {
    OpenedFile result;
    const auto parts = splitWireName(wireName);
    if (!parts) {
        result.error = "name refused: it would leave the catalogue";
        return result;
    }
    // The root is opened without O_NOFOLLOW, so it may itself be a symbolic link, unlike the parts
    // below it.
    UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        result.error = "catalogue folder cannot be opened";
        return result;
    }
    // Each part is looked up and opened relative to the folder opened just before, so renaming a
    // parent folder meanwhile does not divert the walk.
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const bool last = i + 1 == parts->size();
        std::string actual;
        if (!findEntry(dir.get(), (*parts)[i], actual)) {
            result.error = "not found";
            return result;
        }
        // The first part names a product only if more parts follow; a lone part is a file in the
        // root itself. The folder's actual spelling is used, so a request in other letter case
        // reads the same product.ini. A withheld internal product gets the same "not found" as a
        // missing one, which does not reveal that it exists.
        if (i == 0 && !last) {
            const auto product = readProduct(root_ / actual, nullptr);
            if (!product || (product->internal && !allowInternal)) {
                result.error = "not found";
                return result;
            }
        }
        // Opening a FIFO for reading would block until a writer appears; O_NONBLOCK makes it
        // return at once, and the file type test below then rejects it.
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
        UniqueFd next(::openat(dir.get(), actual.c_str(), flags));
        if (!next.valid()) {
            result.error = errno == ELOOP ? "symbolic links are not served" : "cannot be opened";
            return result;
        }
        if (last) {
            // Asks the open descriptor, not the path, so type and size belong to the very file
            // that is handed out.
            struct stat st {};
            if (::fstat(next.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                result.error = "not a regular file";
                return result;
            }
            result.fd = std::move(next);
            result.size = static_cast<std::uint64_t>(st.st_size);
            return result;
        }
        dir = std::move(next);
    }
    result.error = "not found";
    return result;
}

}  // namespace updsrv
