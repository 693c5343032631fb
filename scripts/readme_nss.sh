#!/usr/bin/env bash
# Prints one block of the README's "NSS database" paragraph, so that the tests run the
# commands and compare the output the README gives:
#   scripts/readme_nss.sh README.md setup|output|check|by-hand-package|by-hand-make-install
# setup: the command to run once; output: what it prints on a new account; check: the
# listing of the certificates; by-hand-…: the commands by hand for that install (of the
# lines that end with "# the package" or "# make install", those of the install).
set -euo pipefail
readme=$1
what=$2
case $what in
  setup) n=1 ;;
  output) n=2 ;;
  by-hand-package | by-hand-make-install) n=3 ;;
  check) n=4 ;;
  *) echo "readme_nss.sh: unknown block '$what'" >&2; exit 2 ;;
esac
# The n-th fenced block after the line that opens the paragraph.
block=$(awk -v n="$n" '
  /^\*\*NSS database\*\*/ { inside = 1; next }
  !inside { next }
  /^```/ { if (open) { open = 0; if (count == n) exit; next } open = 1; count++; next }
  open && count == n { print }
' "$readme")
[ -n "$block" ] || { echo "readme_nss.sh: $readme has no block $n after '**NSS database**'" >&2; exit 1; }
case $what in
  by-hand-package) grep -v '# make install$' <<<"$block" ;;
  by-hand-make-install) grep -v '# the package$' <<<"$block" ;;
  *) printf '%s\n' "$block" ;;
esac
