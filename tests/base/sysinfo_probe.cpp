// Prints this machine's identifier, so that tests can compare it across processes.
#include <cinttypes>
#include <cstdio>

#include "base/vksysinfo.h"

int main() {
    std::printf("%" PRIu64 "\n", vks::machineId(false, false));
    return 0;
}
