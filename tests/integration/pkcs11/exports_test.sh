#!/bin/sh
# Every symbol a module file defines for the dynamic linker is a PKCS#11 entry point,
# and C_GetFunctionList is one of them.
status=0
for module in "$@"; do
  symbols=$(nm -D --defined-only "$module" | awk '{print $3}')
  others=$(printf '%s\n' "$symbols" | grep -v '^C_[A-Za-z]*$' | grep -v '^$')
  if [ -n "$others" ]; then
    echo "$module exports more than the entry points:"; printf '%s\n' "$others" | head -20; status=1
  fi
  printf '%s\n' "$symbols" | grep -qx C_GetFunctionList || { echo "$module: no C_GetFunctionList"; status=1; }
  count=$(printf '%s\n' "$symbols" | grep -c '^C_')
  [ "$count" -eq 68 ] || { echo "$module: $count entry points, not 68"; status=1; }
done
exit $status
