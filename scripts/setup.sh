#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are left alone, and the package
# lists are refreshed at most once per run.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config python3 ccache
  clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libxmlrpc-c++8-dev libtinyxml2-dev nlohmann-json3-dev zlib1g zlib1g-dev
  libsystemd-dev libsodium-dev minisign
  qtbase5-dev qtbase5-dev-tools qttools5-dev qttools5-dev-tools xdg-utils
  util-linux procps psmisc man-db
  microsocks
  qttranslations5-l10n
  xvfb trayer x11-utils dbus at-spi2-core python3-pyatspi python3-pil
  python3-dbus python3-gi
  qtwayland5
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
