#!/usr/bin/env bash
# Sets up the machine, builds and runs the whole test suite, stage by stage:
#   style  format and banned-function check of the sources (scripts/check-style.sh);
#   plain  plain build, every unit and integration test (ctest);
#   asan   AddressSanitizer+UBSan build, the same tests;
#   tsan   ThreadSanitizer build, the same tests;
#   fuzz   the libFuzzer targets: each replays its whole seed corpus, then all of them fuzz
#          within one shared time budget.
# The test builds leave the benchmarks out (VKS_BENCH=OFF); benchmarks are run by hand.
# Every stage runs even when an earlier one failed; each stage's time is printed, and a table
# of all of them at the end. The status is 1 when any stage failed.
#
# Settings (environment):
#   VKS_TEST_KINDS     stages to run, in order (default "style plain asan tsan fuzz")
#   VKS_FUZZ_SECONDS   the fuzzing budget shared by all targets, in seconds (default 120)
#   VKS_JOBS           parallel compile jobs, tests and fuzzers (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

kinds=${VKS_TEST_KINDS:-style plain asan tsan fuzz}
fuzz_budget=${VKS_FUZZ_SECONDS:-120}
jobs=${VKS_JOBS:-2}
export VKS_JOBS=$jobs

failed=()
summary=()

now() { echo "$SECONDS"; }
secs() { [ "$1" = - ] && echo - || echo "${1}s"; }
# A stage's figures, printed at once and kept for the table at the end.
record() {  # stage build-seconds|- test-seconds|- result
  local total=$(( ${2/-/0} + ${3/-/0} ))
  summary+=("$(printf '%-6s %7s %7s %7s  %s' "$1" "$(secs "$2")" "$(secs "$3")" "${total}s" "$4")")
  echo "=== $1: build $(secs "$2"), tests $(secs "$3"), total ${total}s: $4"
}

setup_start=$(now)
bash scripts/setup.sh
echo "=== setup: $(( $(now) - setup_start ))s"

run_ctest() {  # build directory
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  ctest --test-dir "$1" --output-on-failure -j"$jobs" --timeout 600
}

# Replays every seed of every target once, then fuzzes all targets within the budget,
# `jobs` targets at a time; each target gets an equal share. Crashing inputs are kept in
# build-fuzz/artifacts/.
run_fuzz() {
  local targets=(build-fuzz/bin/fuzz_*)
  if [ ! -e "${targets[0]}" ]; then
    echo "fuzz: no fuzz targets were built"
    return 1
  fi
  local artifacts=build-fuzz/artifacts
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  local ok=0 target name corpus
  local common=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=0)

  echo "--- fuzz: replaying the seed corpora of ${#targets[@]} targets"
  for target in "${targets[@]}"; do
    name=$(basename "$target" | sed 's/^fuzz_//')
    corpus=tests/fuzz/corpus/$name
    local seeds=("$corpus"/*)
    if [ ! -e "${seeds[0]}" ]; then
      echo "fuzz_$name: no seed corpus in $corpus"
      ok=1
      continue
    fi
    if "$target" "${common[@]}" -artifact_prefix="$artifacts/$name-" "${seeds[@]}" \
         >"$artifacts/$name-replay.log" 2>&1; then
      echo "fuzz_$name: ${#seeds[@]} seeds replayed"
    else
      tail -40 "$artifacts/$name-replay.log"
      echo "fuzz_$name: a seed fails"
      ok=1
    fi
  done

  local share=$(( fuzz_budget * jobs / ${#targets[@]} ))
  [ "$share" -ge 1 ] || share=1
  echo "--- fuzz: ${fuzz_budget}s budget, ${share}s for each target, $jobs at a time"
  local running=0 pids=() names=()
  fuzz_one() {
    local target=$1 name=$2 work
    work=$(mktemp -d)
    cp -r "tests/fuzz/corpus/$name"/. "$work"/ 2>/dev/null || true
    if "$target" "${common[@]}" -max_total_time="$share" -artifact_prefix="$artifacts/$name-" \
         "$work" >"$artifacts/$name-fuzz.log" 2>&1; then
      echo "fuzz_$name: $(grep -E '^#[0-9]+.*DONE' "$artifacts/$name-fuzz.log" | tail -1 || true)"
      rm -rf "$work"
      return 0
    fi
    tail -40 "$artifacts/$name-fuzz.log"
    echo "fuzz_$name: FAILED (input kept in $artifacts/)"
    rm -rf "$work"
    return 1
  }
  for target in "${targets[@]}"; do
    name=$(basename "$target" | sed 's/^fuzz_//')
    if [ "$running" -ge "$jobs" ]; then
      wait -n || ok=1
      running=$((running - 1))
    fi
    fuzz_one "$target" "$name" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || ok=1
    running=$((running - 1))
  done
  return $ok
}

for kind in $kinds; do
  echo "=== $kind (${SECONDS}s since start)"
  build_time=- test_time=- result=ok
  case "$kind" in
    style)
      t=$(now)
      bash scripts/check-style.sh || result=FAILED
      test_time=$(( $(now) - t ))
      ;;
    plain|asan|tsan)
      dir=build; [ "$kind" = plain ] || dir=build-$kind
      t=$(now)
      if VKS_BENCH=OFF bash scripts/build.sh "$kind"; then
        build_time=$(( $(now) - t ))
        t=$(now)
        run_ctest "$dir" || result=FAILED
        test_time=$(( $(now) - t ))
      else
        build_time=$(( $(now) - t ))
        result="FAILED (build)"
      fi
      ;;
    fuzz)
      t=$(now)
      if bash scripts/build.sh fuzz; then
        build_time=$(( $(now) - t ))
        t=$(now)
        run_fuzz || result=FAILED
        test_time=$(( $(now) - t ))
      else
        build_time=$(( $(now) - t ))
        result="FAILED (build)"
      fi
      ;;
    *)
      echo "unknown stage '$kind' (known: style plain asan tsan fuzz)" >&2
      result="FAILED (unknown)"
      ;;
  esac
  [ "$result" = ok ] || failed+=("$kind")
  record "$kind" "$build_time" "$test_time" "$result"
done

echo
echo "stage    build   tests   total  result"
printf '%s\n' "${summary[@]}"
echo "whole run: ${SECONDS}s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test stages passed: $kinds"
