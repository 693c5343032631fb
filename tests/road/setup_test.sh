#!/usr/bin/env bash
# The road test's machine for a checkout and a build tree that a user keeps below the
# temporary directory, in a folder whose name holds a space and a non-ASCII letter
# (reached through symbolic links, so that every path the scripts see is that folder's):
# it boots, loads the Bluetooth modules and finds tavolet-service, then stops.
#   tests/road/setup_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: setup_test.sh SOURCE_DIR BUILD_DIR}" && pwd -P)
build_dir=$(cd "${2:?usage: setup_test.sh SOURCE_DIR BUILD_DIR}" && pwd -P)
place=$(mktemp -d "${TMPDIR:-/tmp}/road set-up é.XXXXXX")
trap 'rm -rf "$place"' EXIT
mkdir "$place/Tavolet work"
ln -s "$source_dir" "$place/Tavolet work/checkout"
ln -s "$build_dir" "$place/Tavolet work/build"
# The kernel cache too: the checkout's, or the one ROAD_CACHE names.
cache="$place/Tavolet work/checkout/build/road"
if [ -n "${ROAD_CACHE:-}" ]; then
  mkdir -p "$ROAD_CACHE"
  ln -s "$(cd "$ROAD_CACHE" && pwd -P)" "$place/Tavolet work/road cache"
  cache="$place/Tavolet work/road cache"
fi
cd "$place/Tavolet work/checkout"
ROAD_CACHE=$cache ROAD_VM_CPUS=${ROAD_VM_CPUS:-1} tests/road/run.sh --setup-only "$place/Tavolet work/build" |
  tee "$place/output"
# The scripts kept the paths the user has (none resolved past the links).
grep -qF "logs in $cache/runs/" "$place/output"
