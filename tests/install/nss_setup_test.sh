#!/usr/bin/env bash
# tavolet-setup-nss as `make install` puts it, and the README's NSS commands for that
# install, on a home where no NSS program ever ran: the folder is made readable by its
# owner only, the database is created, `modutil -list` shows the installed module, the
# program prints what the README shows; run again it changes no byte; it mends a
# "Tavolet" entry naming another library, leaves the module registered under another
# name, uses a database with a password as it is, and fails with its reason (and
# status 1) when NSS's tools are missing or fail, when the module is gone or when
# ~/.pki/nssdb is not a folder.
set -euo pipefail
src=$1
bin=$2
tmp=$(mktemp -d)
trap 'chmod -R u+rwx "$tmp"; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset XDG_CONFIG_HOME
readme() { bash "$src/scripts/readme_nss.sh" "$src/README.md" "$1"; }

home=$tmp/home
mkdir -p "$home"
HOME=$home make -s -C "$src" install-files INSTALL_FROM="$bin" >"$tmp/install.log" 2>&1 \
  || fail "make install-files failed: $(cat "$tmp/install.log")"
setup=$home/.local/bin/tavolet-setup-nss
module=$home/.local/lib/tavolet/libtavolet-pkcs11.so
[ -x "$setup" ] && [ -f "$module" ] || fail "make install put no $setup or no $module"
# A sanitized tree's module needs the sanitizer's runtime, which NSS's tools lack: its
# uninstrumented copy (the same sources) takes the installed one's place.
if [ -f "$bin/pkcs11/libtavolet-pkcs11-plain.so" ]; then cp "$bin/pkcs11/libtavolet-pkcs11-plain.so" "$module"; fi
db=$home/.pki/nssdb

# The library `modutil -list` shows for the module named $1 (nothing when not listed).
listed() {
  modutil -dbdir "sql:$db" -list </dev/null | awk -v name="$1" '
    $0 ~ "^ *[0-9]+\\. " && found { exit }
    { line = $0; sub(/^ *[0-9]+\. /, "", line) }
    $0 ~ /^ *[0-9]+\. / && line == name { found = 1; next }
    found && /library name: / { sub(/^.*library name: /, ""); print; exit }'
}
# The database's files, byte for byte, with their times.
snapshot() { (cd "$db" && for f in *; do printf '%s %s\n' "$(stat -c '%Y.%y' "$f")" "$(sha256sum "$f")"; done); }
check_fresh_database() {
  [ "$(stat -c %a "$db")" = 700 ] || fail "$1: $db is not readable by its owner only ($(stat -c %a "$db"))"
  [ -f "$db/cert9.db" ] && [ -f "$db/key4.db" ] || fail "$1: no database in $db: $(ls -A "$db")"
  [ "$(listed Tavolet)" = "$module" ] || fail "$1: modutil -list does not show $module: $(modutil -dbdir "sql:$db" -list </dev/null)"
}

# The README's commands by hand, as typed, for `make install`.
commands=$(readme by-hand-make-install)
HOME=$home bash -euo pipefail -c "$commands" </dev/null >"$tmp/by-hand.out" 2>&1 \
  || fail "the README's commands failed: $(cat "$tmp/by-hand.out")"
check_fresh_database "the README's commands"
HOME=$home bash -euo pipefail -c "$(readme check)" </dev/null >"$tmp/check.out" 2>&1 \
  || fail "the README's certificate listing failed: $(cat "$tmp/check.out")"
rm -rf "$home/.pki"
echo "the README's NSS commands work for make install"

# The README's one step, on the same fresh home: it prints what the README shows.
[ "$(readme setup)" = tavolet-setup-nss ] || fail "the README's step is not tavolet-setup-nss: $(readme setup)"
out=$(HOME=$home "$setup" </dev/null) || fail "tavolet-setup-nss failed on a fresh home"
expected=$(readme output | sed -e "s|/home/you|$home|g" -e "s|/usr/lib/x86_64-linux-gnu/pkcs11/libtavolet-pkcs11.so|$module|g")
[ "$out" = "$expected" ] || fail "tavolet-setup-nss printed
$out
where the README shows
$expected"
check_fresh_database "tavolet-setup-nss"
echo "tavolet-setup-nss created the database and registered the module"

# Run again: nothing changes.
before=$(snapshot)
out=$(HOME=$home "$setup" </dev/null) || fail "tavolet-setup-nss failed on its second run"
[ "$out" = "Using the NSS database in $db
The module $module is registered in $db already: nothing to change" ] || fail "second run printed: $out"
[ "$(snapshot)" = "$before" ] || fail "the second run changed the database: $before / $(snapshot)"
echo "a second run changed nothing"

# "Tavolet" naming a library that is gone (another install's) is replaced.
mkdir -p "$tmp/old"
cp "$module" "$tmp/old/libtavolet-pkcs11.so"
modutil -dbdir "sql:$db" -force -delete Tavolet </dev/null >/dev/null
modutil -dbdir "sql:$db" -force -add Tavolet -libfile "$tmp/old/libtavolet-pkcs11.so" </dev/null >/dev/null
rm "$tmp/old/libtavolet-pkcs11.so"
out=$(HOME=$home "$setup" </dev/null) || fail "tavolet-setup-nss failed to replace another library"
grep -qxF "Registered $module as \"Tavolet\" in $db, in place of $tmp/old/libtavolet-pkcs11.so" <<<"$out" \
  || fail "replacing printed: $out"
[ "$(listed Tavolet)" = "$module" ] || fail "Tavolet does not name $module after the replacement"
[ "$(modutil -dbdir "sql:$db" -rawlist </dev/null | grep -c 'name="Tavolet"')" = 1 ] || fail "Tavolet is listed twice"
echo "a Tavolet entry naming another library was replaced"

# The module registered under another name stays as it is.
modutil -dbdir "sql:$db" -force -delete Tavolet </dev/null >/dev/null
modutil -dbdir "sql:$db" -force -add "My phone" -libfile "$module" </dev/null >/dev/null
before=$(snapshot)
out=$(HOME=$home "$setup" </dev/null) || fail "tavolet-setup-nss failed with the module under another name"
grep -qxF "The module $module is registered in $db as \"My phone\" already: nothing to change" <<<"$out" \
  || fail "another name printed: $out"
[ "$(snapshot)" = "$before" ] || fail "the module under another name: the database changed"
[ -z "$(listed Tavolet)" ] || fail "Tavolet added beside \"My phone\""
echo "the module under another name was left as it is"

# A database with a password is used as it is, without asking for the password.
rm -rf "$home/.pki"
mkdir -p "$db"
printf 'a password\n' >"$tmp/password"
certutil -N -d "sql:$db" -f "$tmp/password" </dev/null >/dev/null
out=$(HOME=$home "$setup" </dev/null) || fail "tavolet-setup-nss failed on a database with a password"
grep -qxF "Using the NSS database in $db" <<<"$out" || fail "a database with a password: $out"
[ "$(listed Tavolet)" = "$module" ] || fail "a database with a password: the module is not listed"
echo "a database with a password was used as it is"

# Failures: the status, the reason, and what is left.
mkdir -p "$tmp/no-tools" "$tmp/certutil-only" "$tmp/failing-certutil"
ln -s "$(command -v certutil)" "$tmp/certutil-only/certutil"
ln -s "$(command -v modutil)" "$tmp/failing-certutil/modutil"
printf '#!/bin/sh\nprintf "certutil: no\\033[31m way\\n" >&2\nexit 3\n' >"$tmp/failing-certutil/certutil"
chmod +x "$tmp/failing-certutil/certutil"
# name | PATH | what to do first (@H@: the case's fresh home) | status | standard error
cases=(
  "no NSS tools|$tmp/no-tools|:|1|Error: certutil was not found: it comes with NSS's tools, in Debian the package libnss3-tools (sudo apt install libnss3-tools)"
  "no modutil|$tmp/certutil-only|:|1|Error: modutil was not found: it comes with NSS's tools, in Debian the package libnss3-tools (sudo apt install libnss3-tools)"
  "certutil failing|$tmp/failing-certutil|:|1|Error: certutil could not create an NSS database in @H@/.pki/nssdb (exit status 3): certutil: no [31m way"
  "nssdb a file|$PATH|mkdir -p '@H@/.pki' && touch '@H@/.pki/nssdb'|1|Error: @H@/.pki/nssdb is there but is not a folder"
  "no home folder|$PATH|rmdir '@H@'|1|Error: Cannot create the folder @H@/.pki: No such file or directory"
)
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r name path prepare status reason <<<"$c"
  i=$((i + 1))
  h=$tmp/failure-$i
  mkdir -p "$h"
  eval "${prepare//@H@/$h}"
  reason=${reason//@H@/$h}
  s=0
  HOME=$h PATH=$path "$setup" </dev/null >"$tmp/out" 2>"$tmp/err" || s=$?
  [ "$s" = "$status" ] || fail "$name: status $s, not $status: $(cat "$tmp/err")"
  [ "$(cat "$tmp/err")" = "$reason" ] || fail "$name: said '$(cat "$tmp/err")', not '$reason'"
  if [ "$path" != "$PATH" ]; then [ ! -e "$h/.pki" ] || [ "$name" = "certutil failing" ] || fail "$name: made $h/.pki"; fi
done
# The module gone from where the install put it.
mv "$module" "$tmp/module-away"
s=0
HOME=$tmp/failure-1 "$setup" </dev/null 2>"$tmp/err" || s=$?
mv "$tmp/module-away" "$module"
[ "$s" = 1 ] && grep -qF "Error: The Tavolet PKCS#11 module is not at $module" "$tmp/err" \
  || fail "no module: status $s: $(cat "$tmp/err")"
[ ! -e "$tmp/failure-1/.pki" ] || fail "no module: made a folder"
s=0
HOME=$tmp/failure-1 "$setup" --help </dev/null 2>"$tmp/err" || s=$?
[ "$s" = 2 ] || fail "arguments: status $s"
echo "failures give their reason and status"
echo "NSS setup test passed"
