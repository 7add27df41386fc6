#!/usr/bin/env bash
# Sets up the machine, builds and runs the whole test suite:
#   1. plain build: every unit and integration test (ctest);
#   2. AddressSanitizer+UBSan build and ThreadSanitizer build: the same tests;
#   3. the libFuzzer targets, each for a short time.
# VKS_TEST_KINDS picks the stages (default "plain asan tsan fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

kinds=${VKS_TEST_KINDS:-plain asan tsan fuzz}
fuzz_seconds=${VKS_FUZZ_SECONDS:-20}
failed=()

for kind in $kinds; do
  echo "=== $kind build (${SECONDS}s since start)"
  bash scripts/build.sh "$kind"
  case "$kind" in
    plain|asan|tsan)
      dir=build; [ "$kind" = plain ] || dir=build-$kind
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
      echo "=== $kind tests"
      if ! ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600; then
        failed+=("$kind")
      fi
      ;;
    fuzz)
      echo "=== fuzz targets, ${fuzz_seconds}s each"
      shopt -s nullglob
      for target in build-fuzz/bin/fuzz_*; do
        corpus=tests/fuzz/corpus/$(basename "$target" | sed 's/^fuzz_//')
        work=$(mktemp -d)
        [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
        if ! "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
               -print_final_stats=0 "$work" >"$work.log" 2>&1; then
          tail -40 "$work.log"
          failed+=("$(basename "$target")")
        else
          echo "$(basename "$target"): $(grep -E '^#[0-9]+.*DONE' "$work.log" | tail -1 || true)"
        fi
        rm -rf "$work" "$work.log"
      done
      ;;
  esac
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test stages passed: $kinds (${SECONDS}s)"
