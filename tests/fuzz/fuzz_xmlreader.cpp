// The XML text reader over arbitrary texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pel/pel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PelXmlDoc* doc = PelXmlParse(reinterpret_cast<const char*>(data), size);
    // No document means nothing to check and nothing to release.
    if (!doc) return 0;
    const PelXmlElement* root = PelXmlRoot(doc);
    if (!root) abort();
    // Eight bytes, so that longer texts and attribute values run into the buffer limit.
    char small[8];
    PelXmlElementText(root, small, sizeof(small));
    for (const char* name : {"error", "errorInfo", "a"}) {
        const PelXmlElement* e = PelXmlFindElement(doc, name);
        if (!e) continue;
        // Sized by a first call without a buffer, plus one: a result of 0 still gives one writable
        // byte.
        std::vector<char> buf(PelXmlElementText(e, nullptr, 0) + 1);
        PelXmlElementText(e, buf.data(), buf.size());
        PelXmlElementAttribute(e, "x", small, sizeof(small));
    }
    PelXmlRelease(doc);
    return 0;
}
