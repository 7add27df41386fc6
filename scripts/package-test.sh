#!/usr/bin/env bash
# Installs the Debian package into a throw-away Debian 12 root (mmdebstrap from Debian's
# package registry; the root is discarded at the end) and checks, as an admin would meet them:
# installation (files where they belong, registry defaults, service enabled, programs start),
# an upgrade to the same package with a higher version (settings, download folder and
# postponed installations kept), removal and purge (nothing of ours left behind).
#   scripts/package-test.sh [PACKAGE.deb]     default: the newest out/vksupdateservice_*.deb
# Needs root (mmdebstrap's root mode) and network access to deb.debian.org.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=${1:-$(ls -t out/vksupdateservice_*.deb 2>/dev/null | head -n 1 || true)}
[ -n "$deb" ] && [ -f "$deb" ] || { echo "package-test: no package; run scripts/package.sh" >&2; exit 2; }
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

if ! command -v mmdebstrap >/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends mmdebstrap
fi

work=$(mktemp -d -t vks-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The same package with a higher version: the upgrade an admin gets from the next release.
version=$(dpkg-deb --field "$deb" Version)
upgrade_version=$version+1
dpkg-deb --raw-extract "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/upgrade/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/upgrade" "$work/upgrade.deb" >/dev/null
rm -rf "$work/upgrade"
cp "$deb" "$work/install.deb"
cp scripts/package-test-inside.sh "$work/inside.sh"

started=$SECONDS
# The hooks run inside the new root with /proc, /sys and /dev mounted; /dev/null as the target
# discards the root afterwards.
mmdebstrap --variant=apt --include=ca-certificates,file bookworm /dev/null \
  --customize-hook="mkdir -p \"\$1/root/vks\"" \
  --customize-hook="copy-in $work/install.deb $work/upgrade.deb $work/inside.sh /root/vks" \
  --customize-hook="chroot \"\$1\" env VKS_VERSION=$version VKS_UPGRADE_VERSION=$upgrade_version sh /root/vks/inside.sh"
echo "package-test: passed in $(( SECONDS - started ))s"
