#!/usr/bin/env bash
# Runs the test script as a new user would on a fresh Debian 12 machine: a new root made with
# mmdebstrap (Debian's package registry, the sources list and /etc/hosts of a standard
# installation, where localhost names ::1 as well as 127.0.0.1), this tree's committed state
# copied in, then scripts/setup.sh and scripts/test.sh inside it. The root is discarded at
# the end.
#   scripts/fresh-root-test.sh          stages from VKS_TEST_KINDS (default: plain)
# Needs root (chroot, mounts) and network access to deb.debian.org. The host's compiler cache
# is lent to the root, so a second run mostly hits it. The log is kept in
# out/fresh-root-test.log.
# The body is read whole before it runs: an edit of this file cannot change a run under way.
{
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "fresh-root-test: needs root" >&2; exit 2; }

kinds=${VKS_TEST_KINDS:-plain}
ccache_dir=${CCACHE_DIR:-/root/.cache/ccache}
export DEBIAN_FRONTEND=noninteractive
if ! command -v mmdebstrap >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends mmdebstrap
fi

root=$(mktemp -d /var/tmp/vks-fresh-root.XXXXXX)
mounts=()
cleanup() {
  local i p
  # What the run left behind inside the root (an installer script still waiting, say) ends
  # with it; nothing outside the root is touched.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
  for (( i=${#mounts[@]}-1; i>=0; i-- )); do umount -R "${mounts[$i]}" 2>/dev/null || umount -lR "${mounts[$i]}" || true; done
  # Never remove through a mount that is still there (the host's /dev or compiler cache).
  if grep -q " $root/" /proc/mounts; then
    echo "fresh-root-test: mounts left under $root; not removed" >&2
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
bind() {  # source target [rbind]
  mkdir -p "$2"
  mount "--${3:-bind}" "$1" "$2"
  mounts+=("$2")
  # Mounts made below the root must not reach the host's tree.
  mount --make-rslave "$2"
}

started=$SECONDS
# Debian 12 as its installer leaves it: the default package set and the three usual sources.
mmdebstrap --variant=important bookworm "$root" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"
echo "=== fresh root made in $(( SECONDS - started ))s"

host=$(hostname)
cat >"$root/etc/hosts" <<EOF
127.0.0.1	localhost
127.0.1.1	$host

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A booted machine has its identity; the session bus of the GUI tests needs it.
chroot "$root" systemd-machine-id-setup >/dev/null 2>&1 || \
  tr -dc 0-9a-f </dev/urandom | head -c 32 >"$root/etc/machine-id"

mkdir -p "$root/work/vks"
git archive HEAD | tar -x -C "$root/work/vks"

# The root is a mount point of its own, as / is on a booted machine: otherwise a test that
# makes a private mount namespace (unshare -m) cannot change the propagation of /.
mount --bind "$root" "$root"; mounts=("$root")
mount --make-private "$root"
mount -t proc proc "$root/proc"; mounts+=("$root/proc")
mount -t sysfs sysfs "$root/sys"; mounts+=("$root/sys")
bind /dev "$root/dev" rbind           # with /dev/pts and /dev/shm (the FIFOs of the tests)
bind "$ccache_dir" "$root/root/.cache/ccache"

mkdir -p out
set +e
chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 TERM=dumb CCACHE_DIR=/root/.cache/ccache CCACHE_BASEDIR=/work \
  VKS_TEST_KINDS="$kinds" VKS_JOBS="${VKS_JOBS:-2}" \
  bash -c 'cd /work/vks && bash scripts/test.sh' 2>&1 | tee out/fresh-root-test.log
status=${PIPESTATUS[0]}
set -e
echo "=== fresh-root-test: status $status after $(( SECONDS - started ))s"
exit "$status"
}
