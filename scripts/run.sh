#!/usr/bin/env bash
# Sets up the machine, builds, starts the bundled reference update server and runs the service
# in a terminal against it, with a throw-away registry, event, log and download folder.
# Ctrl-C stops both. It ends by printing the vksupdatectl commands that list, install and watch
# the sample products against this service.
# VKS_RUN_NO_BUILD=1 skips set-up and build and takes the programs from VKS_BIN_DIR (tests).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${VKS_RUN_NO_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh
  bash scripts/build.sh plain
fi

bin=$(cd "${VKS_BIN_DIR:-build/bin}" && pwd)
# The sample catalogue of the build, whose installer packages are real Debian packages.
catalogue=$bin/../share/catalogue
[ -d "$catalogue" ] || catalogue=share/catalogue
work=$(mktemp -d -t vks-demo.XXXXXX)
export VKS_REGISTRY_ROOT=$work/registry
export VKS_EVENT_DIR=$work/events
export VKS_LOG_DIR=$work/log
export TMPDIR=$work/tmp
mkdir -p "$VKS_LOG_DIR" "$TMPDIR"

# The reference update server on a free local port; the service finds it through its
# connection settings in the throw-away registry.
"$bin/update-server" --port 0 --catalogue "$catalogue" \
  >"$work/update-server.out" 2>"$work/update-server.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
port=
for _ in $(seq 1 100); do
  # (The file may not exist yet: the server's shell makes it.)
  port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/update-server.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/update-server.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "run: the update server did not start" >&2; exit 1; }

key='SOFTWARE\Veskaro\VKSUpdateService'
"$bin/vksreg" set "$key" devOptions --dword 1
"$bin/vksreg" set "$key\\Connection" Adress --string localhost
"$bin/vksreg" set "$key\\Connection" Port --dword "$port"

echo "run: update server on localhost:$port"
echo "run: registry, events, logs and downloads under $work (log switch devOptions=1)"
# The products' installation scripts and packages find vksreg (and the service its installer,
# vksinstaller) beside the programs.
PATH=$bin:$PATH "$bin/VKSUpdateService" --console &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true
      kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

# The GUI of this session, when there is a display to show it on.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$bin/VKSUpdateServiceGUI" 2>"$work/gui.log" &
  gui=$!
  trap 'kill "$gui" 2>/dev/null || true; wait "$gui" 2>/dev/null || true
        kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true
        kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
  echo "run: GUI started (log: $work/gui.log)"
else
  echo "run: no display (DISPLAY / WAYLAND_DISPLAY unset): the GUI is not started"
fi

# The commands printed below reach the service once it has published its control port.
ready=
for _ in $(seq 1 300); do
  if "$bin/vksupdatectl" status >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$service" 2>/dev/null || { echo "run: the service ended (log: $VKS_LOG_DIR)" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ready" ] || echo "run: the service has not answered within 30 s (log: $VKS_LOG_DIR)" >&2

# What the service will find: the products and versions the server offers, asked the way
# the service asks.
echo "run: products offered by the update server (vksupdatectl server-check):"
"$bin/vksupdatectl" server-check || echo "run: server-check failed (see above)" >&2
echo "run: the service keeps running; Ctrl-C stops it and the update server"
echo "run: list, install and watch the products from another terminal:"
echo "  export VKS_REGISTRY_ROOT=$VKS_REGISTRY_ROOT VKS_EVENT_DIR=$VKS_EVENT_DIR PATH=$bin:\$PATH"
echo "  vksupdatectl list"
echo "  vksupdatectl install --accept-eula VKSPruefer && vksupdatectl install --accept-eula VKSViewer"
echo "  vksupdatectl status --watch"
wait "$service"
