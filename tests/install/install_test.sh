#!/usr/bin/env bash
# make install with DESTDIR stages exactly the programs and the user unit; the unit
# passes systemd-analyze verify; make uninstall leaves nothing behind.
set -euo pipefail
src=$1
bin=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Staged install under the default prefix layout.
home=$tmp/home
mkdir -p "$home"
HOME=$home make -s -C "$src" install-files INSTALL_FROM="$bin" DESTDIR="$tmp/stage" >/dev/null
expected=("$home/.local/bin/tavolet-service" "$home/.local/share/systemd/user/tavolet-service.service")
[ -x "$bin/app/tavolet-desktop" ] && expected+=("$home/.local/bin/tavolet-desktop")
for f in "${expected[@]}"; do
  [ -f "$tmp/stage$f" ] || fail "missing $tmp/stage$f"
done
staged=$(find "$tmp/stage" -type f | wc -l)
[ "$staged" -eq "${#expected[@]}" ] || fail "staged $staged files, expected ${#expected[@]}"
unit=$tmp/stage$home/.local/share/systemd/user/tavolet-service.service
grep -qx "ExecStart=$home/.local/bin/tavolet-service" "$unit" || fail "ExecStart does not name the installed program"
grep -qx "Restart=on-failure" "$unit" || fail "no restart on failure"
grep -qx "Environment=NO_COLOR=1" "$unit" || fail "colour not turned off for the journal"
[ "$(stat -c %a "$tmp/stage$home/.local/bin/tavolet-service")" = 755 ] || fail "program not executable"

HOME=$home make -s -C "$src" uninstall DESTDIR="$tmp/stage" >/dev/null
left=$(find "$tmp/stage" -type f | wc -l)
[ "$left" -eq 0 ] || fail "uninstall left $left files"

# The unit as installed for real under a custom prefix passes systemd's own check.
prefix=$tmp/prefix
HOME=$home make -s -C "$src" install-files INSTALL_FROM="$bin" PREFIX="$prefix" >/dev/null
systemd-analyze verify "$prefix/lib/systemd/user/tavolet-service.service" \
  || fail "systemd-analyze verify refused the unit"
HOME=$home make -s -C "$src" uninstall PREFIX="$prefix" >/dev/null
[ -z "$(find "$prefix" -type f)" ] || fail "uninstall under PREFIX left files"
echo "install test passed"
