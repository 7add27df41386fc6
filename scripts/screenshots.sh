#!/usr/bin/env bash
# Takes pictures of the GUI on a virtual display.
#
#   scripts/screenshots.sh OUTDIR
#
# Starts a virtual display (Xvfb), a tray host (trayer), the accessibility bus, the reference
# update server, the service and the GUI, each with a throw-away registry, event and log
# folder, and writes into OUTDIR:
#   main-service.png   the main window connected to the service, listing what it offers
#   settings-en.png    the settings tab in English
#   about.png          the about dialog
#   main-states.png    the main window with products queued, downloading with progress,
#                      installed and with an update offered
#   eula.png           the licence agreement dialog
#   main-de.png        the main window with the same products in German
#   settings-de.png    the settings tab in German
#   main-scale2.png    the main window at a scale factor of 2 (QT_SCALE_FACTOR=2)
#   main-notray.png    the main window started hidden (/show=TNA) on a desktop without a tray:
#                      it stays on the screen, minimised where a window manager minimises
#   main-hung.png      the main window with a service that accepts and never answers,
#                      painted, and saying so
# The download states come from a scripted control port (scripts/screenshots/peer.py) that the
# second GUI talks to in place of the service, so that every state is shown at a known point.
# The GUI is driven through the accessibility bus (scripts/screenshots/shoot.py).
# Everything started here is ended on exit. Needs the packages of scripts/setup.sh and a plain
# build (scripts/build.sh plain); VKS_BIN_DIR selects another folder of programs.
set -euo pipefail

if [ $# -ne 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'
  [ $# -eq 1 ] && exit 0 || exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${VKS_BIN_DIR:-$root/build/bin}
here=$root/scripts/screenshots
for program in VKSUpdateService VKSUpdateServiceGUI update-server vksreg; do
  [ -x "$bin/$program" ] || { echo "screenshots: $bin/$program is missing: run scripts/build.sh plain" >&2; exit 1; }
done
for tool in Xvfb trayer dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
mkdir -p "$1"
out=$(cd "$1" && pwd)

# Everything below runs on a private session bus, which carries the accessibility bus.
if [ -z "${VKS_SCREENSHOTS_ON_BUS:-}" ]; then
  exec dbus-run-session -- env VKS_SCREENSHOTS_ON_BUS=1 bash "$0" "$out"
fi

work=$(mktemp -d -t vks-screenshots.XXXXXX)
pids=()
gui=
cleanup() {
  local status=$?
  [ -n "$gui" ] && { kill "$gui" 2>/dev/null || true; wait "$gui" 2>/dev/null || true; }
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "screenshots: logs kept in $work" >&2; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for_file() {  # FILE PID WHAT
  for _ in $(seq 1 200); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  echo "screenshots: $3 did not start (logs in $work)" >&2
  exit 1
}

# -noreset: the display keeps the root-window property through which Qt finds the bus.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1600x1200x24 3>"$work/display" \
  2>"$work/xvfb.log" &
pids+=($!)
wait_for_file "$work/display" "${pids[-1]}" "the virtual display"
export DISPLAY=":$(head -n1 "$work/display")"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

/usr/libexec/at-spi-bus-launcher --launch-immediately 2>"$work/atspi.log" &
pids+=($!)
# A GUI started before the root window names the accessibility bus exports no tree.
for _ in $(seq 1 600); do
  xprop -root AT_SPI_BUS 2>/dev/null | grep -q '= "' && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.05
done
xprop -root AT_SPI_BUS 2>/dev/null | grep -q '= "' ||
  { echo "screenshots: the accessibility bus did not start (logs in $work)" >&2; exit 1; }
trayer --edge bottom --align right --widthtype request --height 28 --SetDockType true \
  2>"$work/trayer.log" &
tray=$!
pids+=($tray)

mkdir -p "$work/run" && chmod 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run XDG_SESSION_ID=screenshots
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
key='SOFTWARE\Veskaro\VKSUpdateService'
shoot() { /usr/bin/python3 "$here/shoot.py" "$@"; }

# setup_world NAME: registry, events and logs of one world under $work/NAME.
setup_world() {
  export VKS_REGISTRY_ROOT=$work/$1/registry VKS_EVENT_DIR=$work/$1/events
  export VKS_LOG_DIR=$work/$1/log TMPDIR=$work/$1/tmp
  mkdir -p "$VKS_LOG_DIR" "$TMPDIR"
}

start_gui() {  # LANGUAGE [GUI ARGS...]
  "$bin/vksreg" --hkcu set "$key" Language --string "$1"
  "$bin/VKSUpdateServiceGUI" "${@:2}" 2>"$VKS_LOG_DIR/gui-$1.log" &
  gui=$!
}

stop_gui() {
  kill "$gui" 2>/dev/null || true
  wait "$gui" 2>/dev/null || true
  gui=
}

# ---- the service and the reference update server --------------------------------------------
setup_world service
"$bin/update-server" --port 0 --catalogue "$root/share/catalogue" \
  >"$work/update-server.out" 2>"$work/update-server.log" &
pids+=($!)
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/update-server.out")
  [ -n "$port" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "screenshots: the update server did not start" >&2; exit 1; }
"$bin/vksreg" set "$key\\Connection" Adress --string localhost
"$bin/vksreg" set "$key\\Connection" Port --dword "$port"
"$bin/VKSUpdateService" --console >"$work/service.out" 2>&1 &
pids+=($!)

start_gui en
shoot table VKSUpdateServiceGUI 0
shoot window VKSUpdateServiceGUI "VKS Update Service" "$out/main-service.png"
shoot tab VKSUpdateServiceGUI Settings
shoot window VKSUpdateServiceGUI "VKS Update Service" "$out/settings-en.png"
shoot press VKSUpdateServiceGUI About
shoot window VKSUpdateServiceGUI "About" "$out/about.png"
stop_gui

# ---- products in chosen states, from the scripted control port --------------------------------
setup_world peer
mkdir -p "$VKS_EVENT_DIR"
/usr/bin/python3 "$here/peer.py" "$work/peer/port" "$VKS_EVENT_DIR" 2>"$work/peer.log" &
pids+=($!)
wait_for_file "$work/peer/port" "${pids[-1]}" "the scripted control port"
"$bin/vksreg" set "$key\\XmlRpc" Port --dword "$(cat "$work/peer/port")"

start_gui en
shoot table VKSUpdateServiceGUI 5
shoot window VKSUpdateServiceGUI "VKS Update Service" "$out/main-states.png"
shoot signal "$VKS_EVENT_DIR" VKUS_event_showEula
shoot window VKSUpdateServiceGUI "Veskaro Studio" "$out/eula.png"
stop_gui

start_gui de
shoot table VKSUpdateServiceGUI 5
shoot window VKSUpdateServiceGUI "VKS Update Service" "$out/main-de.png"
shoot tab VKSUpdateServiceGUI Einstellungen
shoot window VKSUpdateServiceGUI "VKS Update Service" "$out/settings-de.png"
stop_gui

QT_SCALE_FACTOR=2 start_gui en
shoot table VKSUpdateServiceGUI 5
VKS_SHOT_SCALE=2 shoot window VKSUpdateServiceGUI "VKS Update Service" "$out/main-scale2.png"
stop_gui

# ---- a desktop without a tray ------------------------------------------------------------------
kill "$tray" 2>/dev/null || true
wait "$tray" 2>/dev/null || true
start_gui en /show=TNA
shoot table VKSUpdateServiceGUI 5
shoot window VKSUpdateServiceGUI "VKS Update Service" "$out/main-notray.png"
stop_gui

# ---- a service that accepts and never answers ---------------------------------------------------
setup_world hung
/usr/bin/python3 "$here/silent.py" "$work/hung/port" 2>"$work/silent.log" &
pids+=($!)
wait_for_file "$work/hung/port" "${pids[-1]}" "the silent control port"
"$bin/vksreg" set "$key\\XmlRpc" Port --dword "$(cat "$work/hung/port")"
start_gui en
shoot text VKSUpdateServiceGUI "The service is not answering"
shoot window VKSUpdateServiceGUI "VKS Update Service" "$out/main-hung.png"
stop_gui

echo "screenshots: pictures in $out:"
ls -1 "$out"
