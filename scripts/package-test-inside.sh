#!/bin/sh
# Run by scripts/package-test.sh inside the throw-away Debian 12 root, as root.
set -eu
export DEBIAN_FRONTEND=noninteractive
cd /root/vks
main='SOFTWARE\Veskaro\VKSUpdateService'
opt=/opt/Veskaro/VKSUpdateService
vksreg=$opt/vksreg
failures=0

check() {  # DESCRIPTION COMMAND...
  what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok:   $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}
value_is() {  # KEY NAME EXPECTED
  [ "$("$vksreg" get "$1" "$2" 2>/dev/null)" = "$3" ]
}
ours_left() {  # everything of ours anywhere in the root, except this test's folder
  find / -xdev \( -path /root/vks -o -path /proc -o -path /sys -o -path /dev \) -prune -o \
    \( -iname '*vks*' -o -iname '*veskaro*' \) -print
}

echo "== install $VKS_VERSION"
[ -z "$(ours_left)" ] || { echo "FAIL: the new root already holds files of ours"; exit 1; }
apt-get update -qq
apt-get install -y -qq ./install.deb
check "installed at $VKS_VERSION" sh -c \
  "[ \"\$(dpkg-query -W -f='\${Status} \${Version}' vksupdateservice)\" = 'install ok installed $VKS_VERSION' ]"
for f in VKSUpdateService VKSUpdateServiceGUI vksreg vksupdatectl vksinstaller update-server; do
  check "program $opt/$f" test -x "$opt/$f"
  check "$f finds its libraries" sh -c "! ldd '$opt/$f' | grep -q 'not found'"
done
check "service --help runs" "$opt/VKSUpdateService" --help
check "GUI --help runs" env QT_QPA_PLATFORM=offscreen "$opt/VKSUpdateServiceGUI" --help
check "translations" sh -c "ls $opt/Language/*.qm"
check "licence texts" sh -c "ls $opt/license/*.html"
check "sample catalogue" test -f "$opt/catalogue/VKSViewer/product.ini"
check "unit" test -f /lib/systemd/system/vksupdateservice.service
check "unit enabled" test -L /etc/systemd/system/multi-user.target.wants/vksupdateservice.service
check "autostart entry" test -f /etc/xdg/autostart/vksupdateservicegui.desktop
check "vksupdatectl on PATH" sh -c "command -v vksupdatectl"
check "vksreg on PATH" sh -c "command -v vksreg"
for page in man8/VKSUpdateService.8 man1/VKSUpdateServiceGUI.1 man1/vksupdatectl.1 \
            man1/vksreg.1 man8/vksinstaller.8; do
  check "manual page $page" test -f "/usr/share/man/$page.gz"
done
check "completion vksupdatectl" test -f /usr/share/bash-completion/completions/vksupdatectl
check "completion vksreg" test -f /usr/share/bash-completion/completions/vksreg
check "registry in /var/lib/vks/registry" test -d /var/lib/vks/registry/HKLM
check "default Connection Adress" value_is "$main\\Connection" Adress localhost
check "default Connection Port" value_is "$main\\Connection" Port 8097
check "default Proxy Type" value_is "$main\\Connection\\Proxy" Type 1
check "default Proxy Enabled" value_is "$main\\Connection\\Proxy" Enabled 0
check "default devOptions" value_is "$main" devOptions 0

echo "== what an admin and the service leave before the upgrade"
"$vksreg" set "$main\\Connection" Adress --string updates.example.org
"$vksreg" set "$main\\QueuedPrograms\\VKSViewer" OsteroName --string VKSViewer
"$vksreg" set "$main\\QueuedPrograms\\VKSViewer" Path --string /var/lib/vksupdateservice/VKUS/
"$vksreg" set "$main\\QueuedPrograms\\VKSViewer" Version --string 1.1.0
mkdir -p /var/lib/vksupdateservice/VKUS/VKSViewer /var/log/vks
echo package >/var/lib/vksupdateservice/VKUS/VKSViewer/VKSViewer_SETUP.msi
echo log >/var/log/vks/000000_VKSUpdateService.VKLog

echo "== upgrade to $VKS_UPGRADE_VERSION"
apt-get install -y -qq ./upgrade.deb
check "installed at $VKS_UPGRADE_VERSION" sh -c \
  "[ \"\$(dpkg-query -W -f='\${Version}' vksupdateservice)\" = '$VKS_UPGRADE_VERSION' ]"
check "admin's Adress kept" value_is "$main\\Connection" Adress updates.example.org
check "postponed installation kept" value_is "$main\\QueuedPrograms\\VKSViewer" Version 1.1.0
check "download folder kept" test -f /var/lib/vksupdateservice/VKUS/VKSViewer/VKSViewer_SETUP.msi
check "unit still enabled" test -L /etc/systemd/system/multi-user.target.wants/vksupdateservice.service

echo "== remove"
apt-get remove -y -qq vksupdateservice
check "programs gone" test ! -e "$opt"
check "unit gone" test ! -e /lib/systemd/system/vksupdateservice.service
check "registry kept after remove" test -d /var/lib/vks/registry/HKLM
check "download folder kept after remove" test -d /var/lib/vksupdateservice/VKUS/VKSViewer
check "logs kept after remove" test -d /var/log/vks

echo "== purge"
apt-get purge -y -qq vksupdateservice
apt-get autoremove -y -qq --purge
check "package forgotten" sh -c "! dpkg-query -W vksupdateservice"
left=$(ours_left)
if [ -n "$left" ]; then
  echo "FAIL: left behind after purge:"
  echo "$left"
  failures=$((failures + 1))
else
  echo "ok:   nothing of ours left after purge"
fi

if [ "$failures" -ne 0 ]; then
  echo "package-test: $failures checks failed"
  exit 1
fi
echo "package-test: all checks passed"
