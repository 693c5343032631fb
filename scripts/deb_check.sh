#!/usr/bin/env bash
# Installs the package built by `make deb` on this machine, checks what a user gets
# from it, purges it and checks that none of its files is left.
#   scripts/deb_check.sh [build/deb/tavolet_<version>_<arch>.deb]
# Needs root (through sudo otherwise) and a free 127.0.0.1:9001 (waits for it).
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:-$(ls build/deb/tavolet_*.deb)}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
tmp=$(mktemp -d)
service_pid=""
installed=false
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if $installed; then $SUDO apt-get purge -y -qq tavolet >/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
info_url=http://127.0.0.1:9001/csc/v2/info

export DEBIAN_FRONTEND=noninteractive
installed=true
$SUDO apt-get install -y -qq --no-install-recommends "./${deb#./}" >/dev/null
dpkg-query -L tavolet | sort > "$tmp/files"
owned=()
while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then owned+=("$f"); fi
done < "$tmp/files"
echo "installed ${#owned[@]} files"

# The bridge from /usr/bin starts on a fresh account and answers. Another program may
# hold the port for a while: wait until it is free, and start again if it was taken
# in between.
deadline=$((SECONDS + 600))
answered=false
while ! $answered; do
  [ $SECONDS -lt $deadline ] || fail "127.0.0.1:9001 stayed busy or the service never answered"
  if curl -s -o /dev/null "$info_url"; then sleep 1; continue; fi
  rm -rf "$tmp/home"; mkdir -p "$tmp/home"
  HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data /usr/bin/tavolet-service >"$tmp/service.log" 2>&1 &
  service_pid=$!
  while kill -0 "$service_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
    if reply=$(curl -s -f "$info_url"); then answered=true; break; fi
    sleep 0.2
  done
  if ! $answered; then
    wait "$service_pid" || true
    service_pid=""
    grep -q "Error: " "$tmp/service.log" || fail "tavolet-service ended: $(cat "$tmp/service.log")"
    sleep 1
  fi
done
case $reply in *'"name":"Tavolet QES"'*) ;; *) fail "unexpected info reply: $reply" ;; esac
[ -f "$tmp/home/data/tavolet/.sad_secret" ] || fail "the service made no secret in its data directory"
kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=""
echo "tavolet-service answered $info_url"

# tavolet-pair from /usr/bin makes this computer's key and shows a code, and its manual
# page is there. Without a Bluetooth stack to talk to it then fails with a reason.
for page in tavolet-service tavolet-pair tavolet-setup-nss; do
  grep -qx "/usr/share/man/man1/$page.1.gz" "$tmp/files" || fail "no manual page for $page"
done
mkdir -p "$tmp/pair-home"
pair_status=0
HOME=$tmp/pair-home XDG_DATA_HOME=$tmp/pair-home/data DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus \
  DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus timeout 60 /usr/bin/tavolet-pair >"$tmp/pair.out" 2>&1 || pair_status=$?
[ "$pair_status" = 1 ] || fail "tavolet-pair without a Bluetooth stack ended with $pair_status: $(cat "$tmp/pair.out")"
grep -q '^Code: tavolet://pair?v=2&s=' "$tmp/pair.out" || fail "tavolet-pair showed no code: $(cat "$tmp/pair.out")"
[ "$(stat -c %a "$tmp/pair-home/data/tavolet/.desktop_key")" = 600 ] || fail "tavolet-pair made no key readable by its owner only"
echo "tavolet-pair showed a code and made the desktop key"

# The PKCS#11 module is registered with p11-kit.
if grep -q '^/usr/share/p11-kit/modules/' "$tmp/files"; then
  modules=$(p11-kit list-modules)
  module=$(sed -n '/^tavolet: /,/^[^ ]/p' <<<"$modules")
  grep -qx 'tavolet: /usr/lib/.*/pkcs11/libtavolet-pkcs11.so' <<<"$module" \
    || fail "p11-kit list-modules does not show the module: $modules"
  grep -q 'library-manufacturer: Tavolet' <<<"$module" || fail "p11-kit did not load the module: $module"
  echo "p11-kit lists the module"
else
  echo "the package holds no PKCS#11 module"
fi

# tavolet-setup-nss from /usr/bin, on a home where no NSS program ever ran, creates the
# database, registers the package's module and prints what the README shows; run again
# it changes nothing. The README's commands by hand for the package do the same.
module=$(grep '/libtavolet-pkcs11\.so$' "$tmp/files" || true)
if [ -n "$module" ]; then
  readme() { bash scripts/readme_nss.sh README.md "$1"; }
  listed() { modutil -dbdir "sql:$1" -list </dev/null | grep -qxF "	library name: $module"; }
  nss_home=$tmp/nss-home
  db=$nss_home/.pki/nssdb
  mkdir -p "$nss_home"
  out=$(HOME=$nss_home /usr/bin/tavolet-setup-nss </dev/null) || fail "tavolet-setup-nss failed on a fresh home"
  expected=$(readme output | sed -e "s|/home/you|$nss_home|g" -e "s|/usr/lib/x86_64-linux-gnu/pkcs11/libtavolet-pkcs11.so|$module|g")
  [ "$out" = "$expected" ] || fail "tavolet-setup-nss printed:
$out
where the README shows:
$expected"
  [ "$(stat -c %a "$db")" = 700 ] || fail "tavolet-setup-nss made $db readable by others"
  listed "$db" || fail "modutil -list does not show $module: $(modutil -dbdir "sql:$db" -list </dev/null)"
  before=$(cd "$db" && sha256sum -- * && stat -c '%n %y' -- *)
  out=$(HOME=$nss_home /usr/bin/tavolet-setup-nss </dev/null) || fail "tavolet-setup-nss failed on its second run"
  grep -qxF "The module $module is registered in $db already: nothing to change" <<<"$out" \
    || fail "tavolet-setup-nss's second run printed: $out"
  [ "$(cd "$db" && sha256sum -- * && stat -c '%n %y' -- *)" = "$before" ] || fail "the second run changed the database"
  by_hand=$tmp/by-hand-home
  mkdir -p "$by_hand"
  HOME=$by_hand bash -euo pipefail -c "$(readme by-hand-package)" </dev/null >"$tmp/by-hand.out" 2>&1 \
    || fail "the README's NSS commands for the package failed: $(cat "$tmp/by-hand.out")"
  listed "$by_hand/.pki/nssdb" || fail "after the README's NSS commands modutil -list does not show $module"
  echo "tavolet-setup-nss and the README's NSS commands register the package's module"
fi

# The user unit is valid for a user's service manager, and enabled for nobody.
unit=/usr/lib/systemd/user/tavolet-service.service
mkdir -p "$tmp/runtime"; chmod 700 "$tmp/runtime"
XDG_RUNTIME_DIR=$tmp/runtime systemd-analyze --user verify "$unit" || fail "systemd-analyze verify refused $unit"
[ -z "$(find /etc/systemd/user -name 'tavolet-service.service' 2>/dev/null)" ] || fail "the package enabled the user unit"
desktop-file-validate /usr/share/applications/qz.morvique.Tavolet.desktop || fail "desktop-file-validate refused the menu entry"
appstreamcli validate --no-net /usr/share/metainfo/qz.morvique.Tavolet.metainfo.xml >/dev/null \
  || fail "appstreamcli refused the metainfo"
echo "unit, menu entry and metainfo pass their validators"

$SUDO apt-get purge -y -qq tavolet >/dev/null
installed=false
dpkg-query -W -f='${Status}' tavolet 2>/dev/null | grep -q 'installed' && fail "tavolet still installed after purge"
left=()
for f in "${owned[@]}"; do
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done
[ ${#left[@]} -eq 0 ] || fail "purge left ${left[*]}"
[ ! -e /usr/share/doc/tavolet ] || fail "purge left /usr/share/doc/tavolet"
echo "purge removed every file of the package"
