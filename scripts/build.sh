#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [plain|asan|tsan|fuzz]   (default: plain)
# Build trees: build/ (plain), build-asan/, build-tsan/, build-fuzz/.
# The plain tree builds the benchmarks unless VKS_BENCH=OFF (the test script's choice); the
# sanitizer and fuzz trees never do.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
jobs=${VKS_JOBS:-2}
case "$kind" in
  plain) dir=build; args=(-DVKS_BENCH="${VKS_BENCH:-ON}"); target=all ;;
  asan)  dir=build-asan; args=(-DVKS_SANITIZE=address -DVKS_BENCH=OFF); target=all ;;
  tsan)  dir=build-tsan; args=(-DVKS_SANITIZE=thread -DVKS_BENCH=OFF); target=all ;;
  fuzz)  dir=build-fuzz; args=(-DVKS_FUZZ=ON -DVKS_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++); target=vks_fuzz_all ;;
  *) echo "usage: scripts/build.sh [plain|asan|tsan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j"$jobs" --target "$target"
