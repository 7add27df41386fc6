#!/bin/sh
# Builds the sample catalogue that the reference update server serves: a copy of SOURCE in
# which every installer package (PRODUCT_SETUP.msi) is a real, small Debian package of that
# product version, made with dpkg-deb. Its maintainer scripts write the product's
# InstalledPrograms record with vksreg on installation and remove it on removal, as a product's
# installer does.
#   make-catalogue.sh SOURCE DEST
set -eu
src=$1
dest=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vks-catalogue.XXXXXX")
trap 'rm -rf "$work"' EXIT

rm -rf "$dest.new"
mkdir -p "$dest.new"
cp -R "$src/." "$dest.new/"

# The display name of a product: product.ini's name=, else the folder's name.
display_name() {
  name=$(sed -n 's/^name=//p' "$1/product.ini" 2>/dev/null | head -n 1)
  [ -n "$name" ] && printf '%s' "$name" || basename "$1"
}

is_dev() {
  sed -n 's/^dev_versions=//p' "$1/product.ini" 2>/dev/null | tr ',' '\n' | grep -qx "$2"
}

for setup in "$dest.new"/*/*/*_SETUP.msi; do
  [ -f "$setup" ] || continue
  version_dir=$(dirname "$setup")
  product_dir=$(dirname "$version_dir")
  product=$(basename "$product_dir")
  version=$(basename "$version_dir")
  package=$(printf '%s' "$product" | tr 'A-Z' 'a-z')
  dev=0
  is_dev "$product_dir" "$version" && dev=1
  root=$work/$product-$version
  mkdir -p "$root/DEBIAN" "$root/opt/Veskaro/$product"
  printf '%s %s, installed from its Debian package.\n' "$(display_name "$product_dir")" \
    "$version" >"$root/opt/Veskaro/$product/README"
  for script in control postinst postrm; do
    sed -e "s|@PACKAGE@|$package|g" -e "s|@PRODUCT@|$product|g" -e "s|@VERSION@|$version|g" \
        -e "s|@DISPLAY_NAME@|$(display_name "$product_dir")|g" -e "s|@DEV@|$dev|g" \
        "$here/$script.in" >"$root/DEBIAN/$script"
  done
  chmod 0755 "$root/DEBIAN/postinst" "$root/DEBIAN/postrm"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$setup" >/dev/null
done

rm -rf "$dest"
mv "$dest.new" "$dest"
