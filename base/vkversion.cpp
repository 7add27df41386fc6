/*
 * Converts between dotted version text and the four numbers. fromText() collects the numbers in a
 * local array and writes the object once at the end through set(), so a version is never left half
 * read; toText() joins the numbers again.
 */
#include "base/vkversion.h"

namespace vks {

bool VKVersion::fromText(const VKString& text) {
    uint32_t parsed[4] = {0, 0, 0, 0};
    const char16_t* p = text.c_str();
    const char16_t* end = p + text.length();
    bool ok = !text.isEmpty();
    for (int i = 0; ok && i < 4; ++i) {
        if (p >= end || *p < u'0' || *p > u'9') {
            ok = false;
            break;
        }
        uint64_t value = 0;
        while (p < end && *p >= u'0' && *p <= u'9') {
            value = value * 10 + static_cast<uint64_t>(*p - u'0');
            // Past the limit the value returns to 4294967296 after each digit, so the next step
            // reaches at most 42949672969 and 64 bits cannot overflow.
            if (value > UINT32_MAX)
                value = static_cast<uint64_t>(UINT32_MAX) + 1;  // stays saturated
            ++p;
        }
        parsed[i] = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
        if (p < end && *p == u'.') {
            // A dot after the fourth number is an error, as is one without a number after it.
            if (i == 3) ok = false;
            ++p;
        } else {
            // Other characters end the parse without an error: "1.2-beta" gives 1.2.0.0.
            break;
        }
    }
    if (!ok) {
        set(0, 0, 0, 0);
        return false;
    }
    set(parsed[0], parsed[1], parsed[2], parsed[3]);
    return true;
}

VKString VKVersion::toText(uint32_t components) const {
    if (components == 0) components = 1;
    if (components > 4) components = 4;
    VKString out;
    for (uint32_t i = 0; i < components; ++i) {
        if (i > 0) out.append(u'.');
        out.append(VKString(m_numbers[i]));
    }
    return out;
}

}  // namespace vks
