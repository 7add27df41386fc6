// Fuzzes the readers of the update server's JSON answers (login answer, verdicts).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/pipeline/logindocuments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);

    // Both outputs start at marker values: an answer reported as success must leave them as they
    // were, while a failed one may fill them.
    std::int32_t code = 0x5A5A;
    vks::VKString description(u"unchanged");
    const bool success = vks::parseResult(answer, code, description);
    if (success && (code != 0x5A5A || description != u"unchanged")) __builtin_trap();

    // The key follows the opposite rule: it keeps its marker when reading fails.
    std::uint32_t key = 0xA5A5A5A5u;
    if (!vks::readReqAuthKey(answer, key) && key != 0xA5A5A5A5u) __builtin_trap();

    (void)vks::loginResultCodeName(static_cast<int>(code));
    return 0;
}
