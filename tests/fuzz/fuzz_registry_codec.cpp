// The registry's value files and names over arbitrary bytes: decoding never reads past the
// input, what decodes encodes back to the same value, every name escapes into one safe file
// name and back, and the folding of names agrees with the UTF-8 check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/internal/vkutf8.h"
#include "base/platform/registry_casefold.h"
#include "base/platform/registry_codec.h"

using namespace vks::regstore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The input as a value file.
    Value value;
    value.text = "untouched";
    if (decodeValue(bytes, value) == kOk) {
        Value again;
        if (decodeValue(encodeValue(value), again) != kOk || !(again == value)) abort();
        if (value.type == ValueType::String && !vks::utf8::isValid(value.text)) abort();
    } else if (value.text != "untouched") {
        abort();  // a failed decode leaves the output alone
    }

    // The input as a string value: stored exactly when it is UTF-8.
    Value text{ValueType::String, std::string(bytes), 0};
    Value back;
    const bool stored = decodeValue(encodeValue(text), back) == kOk;
    if (stored != vks::utf8::isValid(bytes) || (stored && !(back == text))) abort();

    // The input as a name.
    const std::string escaped = escapeName(bytes);
    if (unescapeName(escaped) != bytes) abort();
    if (escaped.find('/') != std::string::npos) abort();
    if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '@')) abort();
    if (checkName(bytes, true) == kOk && bytes.find('\0') != std::string_view::npos) abort();
    (void)unescapeName(bytes);

    // Folding: one folded unit per character or stray byte.
    const std::u32string folded = foldUtf8(bytes);
    if (folded.size() > size || (size > 0 && folded.empty())) abort();
    if (!equalsIgnoreCase(bytes, bytes)) abort();

    // The input as a key path.
    std::vector<std::string> names;
    if (splitKeyPath(bytes, names) == kOk) {
        for (const std::string& name : names) {
            if (name.empty() || name.find('\\') != std::string::npos) abort();
        }
    }
    return 0;
}
