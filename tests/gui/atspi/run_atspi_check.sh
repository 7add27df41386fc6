#!/usr/bin/env bash
# Starts a display, the accessibility bus and the GUI inside the session bus this script runs
# on (dbus-run-session), then reads the GUI's table from outside.
#   run_atspi_check.sh GUI_PROGRAM TABLE_NAME EXPECTED_BUTTONS OUTFILE WORKDIR [GUI ARGS...]
# The GUI reaches its service through the registry and events of the caller's environment.
set -euo pipefail
gui=$1 table=$2 expected=$3 outfile=$4 work=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# -noreset: the display keeps the root-window property through which Qt finds the bus.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" \
  2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$work/display" ] || { echo "atspi: no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

/usr/libexec/at-spi-bus-launcher --launch-immediately 2>"$work/bus.log" &
pids+=($!)
# A GUI started before the root window names the accessibility bus exports no tree.
bus_ready=
for _ in $(seq 1 600); do
  if xprop -root AT_SPI_BUS 2>/dev/null | grep -q '= "'; then bus_ready=1; break; fi
  kill -0 "${pids[1]}" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$bus_ready" ]; then
  echo "atspi: the accessibility bus never appeared on the root window (AT_SPI_BUS)" >&2
  echo "--- bus log:" >&2; cat "$work/bus.log" >&2
  exit 1
fi
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 "$gui" "$@" 2>"$work/gui.log" &
pids+=($!)
status=0
/usr/bin/python3 "$here/atspi_tree.py" "$(basename "$gui")" "$table" "$expected" "$outfile" 90 ||
  status=$?
if [ "$status" -ne 0 ]; then
  kill -0 "${pids[2]}" 2>/dev/null || echo "atspi: the GUI is no longer running" >&2
  echo "--- bus log:" >&2; cat "$work/bus.log" >&2
  echo "--- GUI log:" >&2; cat "$work/gui.log" >&2
fi
exit "$status"
