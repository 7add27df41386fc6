// Fuzzes the readers of the web service's XML answers (product list, version details).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "service/pipeline/softwarewebservice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);

    std::vector<vks::Software> products;
    bool empty = false;
    const bool listed = vks::SoftwareWebservice::parseProductList(answer, false, products, empty);
    if (!listed && !products.empty()) __builtin_trap();
    if (empty && !products.empty()) __builtin_trap();

    vks::Software product;
    if (vks::SoftwareWebservice::parseVersionDetails(answer, product)) {
        // The newest entry must lie inside the list and be at least as great as every other.
        const auto& versions = product.availableVersions;
        if (product.newestVersionIndex < 0 ||
            static_cast<std::size_t>(product.newestVersionIndex) >= versions.size()) {
            __builtin_trap();
        }
        for (const auto& v : versions) {
            if (v.version > versions[product.newestVersionIndex].version) __builtin_trap();
        }
    } else if (!product.availableVersions.empty()) {
        __builtin_trap();
    }

    (void)vks::SoftwareWebservice::flattenErrorText(answer);
    return 0;
}
