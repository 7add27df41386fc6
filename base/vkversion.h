#pragma once
// VKVersion: four 32-bit numbers plus the server's isDev / isOfficial flags.
// 0.0.0.0 means "no version".

#include <cstdint>

#include "base/vkstring.h"

namespace vks {

class VKVersion : public IFormatableBasic {
public:
    VKVersion() noexcept = default;
    VKVersion(uint32_t major, uint32_t minor, uint32_t third, uint32_t fourth) noexcept
        : m_numbers{major, minor, third, fourth} {}
    // Parsed as by fromText(); malformed text gives 0.0.0.0.
    explicit VKVersion(const VKString& text) { (void)fromText(text); }
    explicit VKVersion(const char16_t* text) { (void)fromText(VKString(text)); }
    explicit VKVersion(const char* text) { (void)fromText(VKString(text)); }
    VKVersion(const VKVersion&) noexcept = default;
    VKVersion& operator=(const VKVersion&) noexcept = default;
    // The moved-from version is 0.0.0.0 with the default flags.
    VKVersion(VKVersion&& other) noexcept : VKVersion(static_cast<const VKVersion&>(other)) {
        other.resetToDefault();
    }
    VKVersion& operator=(VKVersion&& other) noexcept {
        if (this != &other) {
            *this = static_cast<const VKVersion&>(other);
            other.resetToDefault();
        }
        return *this;
    }
    ~VKVersion() override = default;

    // Parses "a.b.c.d" (1 to 4 numbers); returns false and leaves 0.0.0.0 when the text is
    // malformed. Numbers above 4294967295 read as 4294967295; text after the last number
    // (not a dot) is ignored. The flags are not touched.
    [[nodiscard]] bool fromText(const VKString& text);

    // Any number not 0.
    bool isValid() const noexcept {
        return (m_numbers[0] | m_numbers[1] | m_numbers[2] | m_numbers[3]) != 0;
    }
    // Numeric ordering of the four numbers; the flags take no part.
    bool less(const VKVersion& other) const noexcept { return compare(other) < 0; }
    bool greater(const VKVersion& other) const noexcept { return compare(other) > 0; }
    int compare(const VKVersion& other) const noexcept {
        for (int i = 0; i < 4; ++i) {
            if (m_numbers[i] != other.m_numbers[i])
                return m_numbers[i] < other.m_numbers[i] ? -1 : 1;
        }
        return 0;
    }
    friend bool operator==(const VKVersion& a, const VKVersion& b) noexcept {
        return a.compare(b) == 0;
    }
    friend bool operator<(const VKVersion& a, const VKVersion& b) noexcept { return a.less(b); }
    friend bool operator>(const VKVersion& a, const VKVersion& b) noexcept { return a.greater(b); }
    friend bool operator<=(const VKVersion& a, const VKVersion& b) noexcept {
        return !a.greater(b);
    }
    friend bool operator>=(const VKVersion& a, const VKVersion& b) noexcept { return !a.less(b); }

    // The numbers joined by "." with 1 to 4 components (0 counts as 1).
    VKString toText(uint32_t components = 4) const;
    VKString toString() const override { return toText(4); }

    uint32_t getMajor() const noexcept { return m_numbers[0]; }
    uint32_t getMinor() const noexcept { return m_numbers[1]; }
    uint32_t getThird() const noexcept { return m_numbers[2]; }
    uint32_t getFourth() const noexcept { return m_numbers[3]; }
    // Component 0..3 (major..fourth).
    uint32_t component(int index) const noexcept { return m_numbers[index & 3]; }
    void set(uint32_t major, uint32_t minor, uint32_t third, uint32_t fourth) noexcept {
        m_numbers[0] = major;
        m_numbers[1] = minor;
        m_numbers[2] = third;
        m_numbers[3] = fourth;
    }

    bool isDev() const noexcept { return m_isDev; }
    bool isOfficial() const noexcept { return m_isOfficial; }
    void setDev(bool value) noexcept { m_isDev = value; }
    void setOfficial(bool value) noexcept { m_isOfficial = value; }

private:
    void resetToDefault() noexcept {
        set(0, 0, 0, 0);
        m_isDev = false;
        m_isOfficial = true;
    }

    uint32_t m_numbers[4] = {0, 0, 0, 0};
    bool m_isDev = false;
    bool m_isOfficial = true;
};

}  // namespace vks

using vks::VKVersion;
