/*
 * Each constructor changes the disk or the process environment, and the matching destructor puts
 * it back. The earlier value of a variable is copied before it is overwritten, and an empty
 * optional records that it was not set, which differs from being set to an empty text. A change of
 * TZ takes effect through tzset(), so that is called after setting and after restoring. Cleaning
 * up a folder ignores errors, as a destructor must not throw.
 */
#include "tests/support/fixtures.h"

#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vks::testing_support {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    // mkdtemp() has replaced the six X in place, so `pattern` now holds the real path.
    m_path = pattern;
}

TempDir::~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Folders a test made read-only would keep their entries.
    for (auto it = fs::recursive_directory_iterator(m_path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)) {
    if (const char* old = getenv(m_name.c_str())) m_old = old;
    if (value) {
        setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_old) {
        setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
    if (const char* old = getenv("TZ")) m_old = old;
    setenv("TZ", tz.c_str(), 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (m_old) {
        setenv("TZ", m_old->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace vks::testing_support
