#!/usr/bin/env bash
# Builds the Debian package from a clean tree of the current commit (git archive HEAD, so
# uncommitted changes are left out) with debhelper, checks it with lintian and puts it in out/.
#   scripts/package.sh
# Settings (environment):
#   VKS_PACKAGE_VERSION  the package's version (default: the project's version)
#   VKS_JOBS             parallel compile jobs (default 2)
# The packaging tools are installed here when missing, not by setup.sh: the builds and tests
# need none of them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VKS_JOBS:-2}

packaging_tools=(debhelper dpkg-dev fakeroot lintian git)
missing=()
for p in "${packaging_tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "package: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The build dependencies are the project's own (scripts/setup.sh).
bash scripts/setup.sh

project_version=$(sed -n 's/^project(VKSUpdateService VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
version=${VKS_PACKAGE_VERSION:-$project_version}
[ -n "$version" ] || { echo "package: no version found in CMakeLists.txt" >&2; exit 1; }
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "package: note: uncommitted changes are not packaged (the tree is HEAD)"
fi

# A fixed folder (ignored by git), so that ccache finds the same compiler commands next time.
work=$PWD/build-deb
src=$work/vksupdateservice-$version
rm -rf "$work"
mkdir -p "$src"
git archive --format=tar HEAD | tar -x -C "$src"
cp -R "$src/packaging/debian" "$src/debian"
{
  echo "vksupdateservice ($version) stable; urgency=medium"
  echo
  echo "  * Package of $(git rev-parse --short HEAD)."
  echo
  echo " -- Veskaro Support <support@veskaro.example>  $(date -R -d "@$(git log -1 --format=%ct)")"
} >"$src/debian/changelog"

started=$SECONDS
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" CCACHE_BASEDIR="$work" \
   dpkg-buildpackage -b -us -uc)
echo "package: built in $(( SECONDS - started ))s"

mkdir -p out
arch=$(dpkg --print-architecture)
deb=$work/vksupdateservice_${version}_${arch}.deb
cp "$deb" out/
echo "package: out/$(basename "$deb")"

# Errors fail the build; the warnings kept are listed with their reasons in the README.
lintian --fail-on error --info "$work"/vksupdateservice_"${version}"_"${arch}".changes
echo "package: lintian found no errors"
