#!/usr/bin/env bash
# Runs every benchmark program of a build tree once and prints one table: each figure beside
# the reference it is measured against in the same run and its goal. Not part of CI.
#   scripts/bench.sh [build-dir]          (default: build, as scripts/build.sh plain makes it)
#   BENCH_ONLY='bench_(format|logger)' scripts/bench.sh    only the programs matching a regex
# Each program's console output and JSON results stay in <build-dir>/bench-results/. A figure
# that cannot be measured in this tree prints "-" with the reason. Figures are ratios or
# per-line costs from one run: on a machine shared with other work they are noisy.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin="$build/bin"
out="$build/bench-results"
if [ ! -d "$bin" ]; then
  echo "bench.sh: no $bin; build first: bash scripts/build.sh plain" >&2
  exit 2
fi
mkdir -p "$out"
# The ratios depend on how many CPUs the programs and the update server they start share.
machine="$(nproc) of $(getconf _NPROCESSORS_ONLN) online CPUs usable, load average at the start $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$out"/*.json "$out"/*.txt "$out"/*.status

# Every program once. Google Benchmark programs also write JSON; the others only text.
shopt -s nullglob
for program in "$bin"/bench_*; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  [[ -z "${BENCH_ONLY:-}" || "$name" =~ ^(${BENCH_ONLY})$ ]] || continue
  echo "bench.sh: running $name" >&2
  if "$program" --help 2>&1 | grep -q -- '--benchmark_out'; then
    "$program" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
      >"$out/$name.txt" 2>&1
  else
    "$program" >"$out/$name.txt" 2>&1
  fi
  echo $? >"$out/$name.status"
done

# The table. A row names: figure, reference, program, benchmark, how the figure is read,
# goal. Readings: counter:<name>[*factor]  or  cpu_ratio:<benchmark>  (CPU time of the row's
# benchmark over that one's).
echo "machine: $machine"
python3 - "$out" "$bin" <<'EOF'
import json, os, re, sys

out, bin_dir = sys.argv[1], sys.argv[2]
rows = [
    ("full update of a 256 MiB product from empty", "TCP copy of the packet + zlib inflate of it",
     "bench_update", "BM_ProductFromEmptyVsTcpCopyAndInflate", "counter:run/(copy+inflate)",
     "<=", 1.3, "x"),
    ("packet download (bench_update)", "plain TCP copy",
     "bench_update", "BM_ProductFromEmptyVsTcpCopyAndInflate", "counter:download/plain_speed",
     ">=", 0.95, ""),
    ("packet download (bench_pel range fetch)", "plain TCP copy",
     "bench_pel", "BM_RangeFetchVsPlainTcp", "counter:library/plain", ">=", 0.95, ""),
    ("list rebuild with 2,000 products from the reference server",
     "one loopback round trip per product",
     "bench_list", "BM_ListRebuild2000Products", "counter:total_s", "<=", 2.0, " s"),
    ("logger, caller's CPU per line, 4 threads, 1 M lines", "-",
     "bench_logger", "BM_LoggerFourThreadsMillionLines",
     "counter:caller_cpu_ns_per_line*0.001", "<=", 0.25, " us"),
    ("vks::format", "snprintf",
     "bench_format", "BM_VksFormat", "cpu_ratio:BM_Snprintf", "<=", 1.5, "x"),
    ("GUI resident memory with 1,000 products", "-",
     "bench_gui", "BM_GuiResidentMemory", "counter:rss_MiB", "<=", 45.0, " MiB"),
]


def load(program):
    path = os.path.join(out, program + ".json")
    if not os.path.exists(path):
        return None
    try:
        with open(path) as f:
            return json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return []


def find(benchmarks, name):
    for b in benchmarks:
        if b.get("run_type", "iteration") != "iteration":
            continue
        if b.get("name", "").split("/")[0] == name:
            return b
    return None


def measure(program, bench, reading):
    if not os.path.exists(os.path.join(out, program + ".status")):
        if os.path.exists(os.path.join(bin_dir, program)):
            return None, program + " was not run (BENCH_ONLY)"
        return None, program + " is not built in this tree"
    benchmarks = load(program)
    if benchmarks is None:
        return None, program + " writes no benchmark results"
    row = find(benchmarks, bench)
    if row is None:
        return None, "%s gave no result for %s (see %s.txt)" % (program, bench, program)
    if row.get("error_occurred"):
        return None, "%s: %s" % (bench, row.get("error_message", "failed"))
    kind, _, arg = reading.partition(":")
    if kind == "counter":
        name, _, factor = arg.partition("*")
        if name not in row:
            return None, "%s reports no %s" % (bench, name)
        return float(row[name]) * (float(factor) if factor else 1.0), ""
    base = find(benchmarks, arg)
    if base is None or not base.get("cpu_time"):
        return None, "%s gave no result for %s" % (program, arg)
    return float(row["cpu_time"]) / float(base["cpu_time"]), ""


table = [("figure", "reference in the same run", "measured", "goal", "met")]
for figure, reference, program, bench, reading, op, goal, unit in rows:
    value, reason = measure(program, bench, reading)
    goal_text = "%s %g%s" % (op, goal, unit)
    if value is None:
        table.append((figure, reference, "- (" + reason + ")", goal_text, "-"))
        continue
    met = value <= goal if op == "<=" else value >= goal
    # Two decimals, or as many more as it takes for the figure shown to miss or meet its goal
    # as the figure itself does (0.949 is not shown as 0.95 beside ">= 0.95  NO").
    digits = 2
    while digits < 6:
        shown = round(value, digits)
        if (shown <= goal if op == "<=" else shown >= goal) == met:
            break
        digits += 1
    table.append((figure, reference, "%.*f%s" % (digits, value, unit), goal_text,
                  "yes" if met else "NO"))

widths = [max(len(r[i]) for r in table) for i in range(5)]
for n, r in enumerate(table):
    print("| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |")
    if n == 0:
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")

# Programs outside the table ran too; say how each ended.
print()
for name in sorted(os.listdir(out)):
    if name.endswith(".status"):
        with open(os.path.join(out, name)) as f:
            status = f.read().strip()
        program = name[: -len(".status")]
        print("%-22s exit %s, output in %s" % (program, status, os.path.join(out, program + ".txt")))
EOF
