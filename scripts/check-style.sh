#!/usr/bin/env bash
# Checks the C and C++ sources of the repository:
#   1. format: every file as .clang-format lays it out (clang-format --dry-run);
#   2. banned functions: no strcpy, strcat, sprintf, vsprintf or gets (use the bounded forms,
#      snprintf, std::string, fgets).
# Both parts always run; the status is 1 when either found something, 0 when both are clean.
#   scripts/check-style.sh          check
#   scripts/check-style.sh --fix    reformat the files that differ, then check
# Only files tracked by git are looked at, so build trees and scratch files never count.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: scripts/check-style.sh [--fix]" >&2; exit 2 ;;
esac

if ! command -v clang-format >/dev/null; then
  echo "check-style: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

mapfile -t sources < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ ${#sources[@]} -eq 0 ]; then
  echo "check-style: no sources found" >&2
  exit 1
fi
status=0

# 1. Format.
if [ "$fix" = 1 ]; then
  clang-format -i -- "${sources[@]}"
fi
# One run over all files; each place that differs is reported as "FILE:LINE:COL: warning".
mapfile -t unformatted < <(clang-format --dry-run -- "${sources[@]}" 2>&1 |
  sed -n 's/^\([^ :]*\):[0-9]*:[0-9]*: \(warning\|error\): .*/\1/p' | sort -u)
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "check-style: ${#unformatted[@]} of ${#sources[@]} files differ from .clang-format" \
       "(scripts/check-style.sh --fix reformats them):"
  printf '  %s\n' "${unformatted[@]}"
  status=1
else
  echo "check-style: format ok (${#sources[@]} files)"
fi

# 2. Banned functions. Text after // is a comment and does not count; a name is banned only
# as a call of its own (snprintf, fgets and strncpy are other names).
banned=$(awk '
  {
    line = $0
    sub(/\/\/.*$/, "", line)
    if (line ~ /(^|[^A-Za-z0-9_])(strcpy|strcat|sprintf|vsprintf|gets)[ \t]*\(/) {
      print "  " FILENAME ":" FNR ": " $0
    }
  }' "${sources[@]}")
if [ -n "$banned" ]; then
  echo "check-style: banned functions (strcpy, strcat, sprintf, vsprintf, gets) used:"
  echo "$banned"
  status=1
else
  echo "check-style: no banned functions"
fi
exit $status
