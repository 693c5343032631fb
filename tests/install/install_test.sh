#!/usr/bin/env bash
# make install with DESTDIR stages exactly the files a user gets (programs, user unit,
# menu entry, icon, AppStream description, manual pages, PKCS#11 module and its p11-kit
# registration when built, tavolet-setup-nss with its page naming that module); the unit
# passes systemd-analyze verify, the menu entry and the description pass their
# validators; make uninstall leaves nothing behind.
set -euo pipefail
src=$1
bin=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset XDG_CONFIG_HOME

# Staged install under the default prefix layout.
home=$tmp/home
mkdir -p "$home"
HOME=$home make -s -C "$src" install-files INSTALL_FROM="$bin" DESTDIR="$tmp/stage" >/dev/null
local=$home/.local
app_id=qz.morvique.Tavolet
expected=("$local/bin/tavolet-service" "$local/share/systemd/user/tavolet-service.service"
  "$local/share/man/man1/tavolet-service.1" "$local/bin/tavolet-pair" "$local/share/man/man1/tavolet-pair.1"
  "$local/bin/tavolet-setup-nss" "$local/share/man/man1/tavolet-setup-nss.1")
if [ -x "$bin/app/tavolet-desktop" ]; then
  expected+=("$local/bin/tavolet-desktop" "$local/share/man/man1/tavolet-desktop.1"
    "$local/share/applications/$app_id.desktop"
    "$local/share/icons/hicolor/scalable/apps/$app_id.svg"
    "$local/share/metainfo/$app_id.metainfo.xml")
fi
module_built=false
[ -f "$bin/pkcs11/libtavolet-pkcs11.so" ] && module_built=true
if $module_built; then
  expected+=("$local/lib/tavolet/libtavolet-pkcs11.so" "$home/.config/pkcs11/modules/tavolet.module")
fi
for f in "${expected[@]}"; do
  [ -f "$tmp/stage$f" ] || fail "missing $tmp/stage$f"
done
staged=$(find "$tmp/stage" -type f | wc -l)
[ "$staged" -eq "${#expected[@]}" ] || fail "staged $staged files, expected ${#expected[@]}: $(find "$tmp/stage" -type f)"
unit=$tmp/stage$local/share/systemd/user/tavolet-service.service
grep -qx "ExecStart=$local/bin/tavolet-service" "$unit" || fail "ExecStart does not name the installed program"
grep -qx "Restart=on-failure" "$unit" || fail "no restart on failure"
grep -qx "Environment=NO_COLOR=1" "$unit" || fail "colour not turned off for the journal"
for program in tavolet-service tavolet-pair tavolet-setup-nss; do
  [ "$(stat -c %a "$tmp/stage$local/bin/$program")" = 755 ] || fail "$program not executable"
done
if [ -x "$bin/app/tavolet-desktop" ]; then
  entry=$tmp/stage$local/share/applications/$app_id.desktop
  grep -qx "Exec=$local/bin/tavolet-desktop" "$entry" || fail "the menu entry does not start the installed program"
  grep -qx "Icon=$app_id" "$entry" || fail "the menu entry does not name the icon"
  desktop-file-validate "$entry" || fail "desktop-file-validate refused the menu entry"
  appstreamcli validate --no-net "$tmp/stage$local/share/metainfo/$app_id.metainfo.xml" >/dev/null \
    || fail "appstreamcli refused the metainfo"
fi
if $module_built; then
  grep -qx "module: $local/lib/tavolet/libtavolet-pkcs11.so" "$tmp/stage$home/.config/pkcs11/modules/tavolet.module" \
    || fail "the p11-kit registration does not name the installed module"
fi
grep -qxF ".I $local/lib/tavolet/libtavolet-pkcs11.so" "$tmp/stage$local/share/man/man1/tavolet-setup-nss.1" \
  || fail "the manual page of tavolet-setup-nss does not name the installed module"

HOME=$home make -s -C "$src" uninstall INSTALL_FROM="$bin" DESTDIR="$tmp/stage" >/dev/null
left=$(find "$tmp/stage" -type f | wc -l)
[ "$left" -eq 0 ] || fail "uninstall left $left files"

# The unit as installed for real under a custom prefix passes systemd's own check.
prefix=$tmp/prefix
HOME=$home make -s -C "$src" install-files INSTALL_FROM="$bin" PREFIX="$prefix" >/dev/null
[ -f "$prefix/share/systemd/user/tavolet-service.service" ] && fail "unit under share/ outside ~/.local"
systemd-analyze verify "$prefix/lib/systemd/user/tavolet-service.service" \
  || fail "systemd-analyze verify refused the unit"
HOME=$home make -s -C "$src" uninstall INSTALL_FROM="$bin" PREFIX="$prefix" >/dev/null
[ -z "$(find "$prefix" -type f)" ] || fail "uninstall under PREFIX left files"
[ -z "$(find "$home" -type f)" ] || fail "uninstall left files in the home directory"
echo "install test passed"
