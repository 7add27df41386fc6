// Fixtures shared by the test binaries: a private temporary folder and scoped environment
// values.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vks::testing_support {

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it when the object ends.
// Throws std::runtime_error when no folder can be made, which fails the test that asked.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vks-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // The path of an entry inside the folder.
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

// Sets (or, with nullopt, removes) an environment variable for the life of the object and
// restores the earlier state afterwards. The environment is process-wide: use it only while
// no other thread reads it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name), std::optional<std::string>(value)) {}
    ScopedEnv(std::string name, const std::string& value)
        : ScopedEnv(std::move(name), std::optional<std::string>(value)) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Sets the process's time zone (a TZ value, e.g. "UTC" or "XYZ-5:30") for the life of the
// object and makes the C library read it, before and after; the same care as ScopedEnv.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

}  // namespace vks::testing_support
