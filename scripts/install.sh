#!/usr/bin/env bash
# Installs or uninstalls the programs and the per-user service definition.
#   scripts/install.sh install   BUILD_DIR   (PREFIX, DESTDIR from the environment)
#   scripts/install.sh uninstall            (PREFIX, DESTDIR from the environment)
# PREFIX defaults to ~/.local. On Linux the systemd user unit goes where systemd
# looks for user units under that prefix; on macOS a launchd agent goes to
# ~/Library/LaunchAgents.
set -euo pipefail

action=${1:?install or uninstall}
build_dir=${2:-}
here=$(cd "$(dirname "$0")/.." && pwd)
PREFIX=${PREFIX:-$HOME/.local}
PREFIX=${PREFIX%/}
DESTDIR=${DESTDIR:-}
bindir=$PREFIX/bin

if [ "$(uname -s)" = Darwin ]; then
  unit_src=$here/packaging/macos/qz.morvique.tavolet-service.plist.in
  unit_dir=$HOME/Library/LaunchAgents
  unit_name=qz.morvique.tavolet-service.plist
else
  unit_src=$here/packaging/systemd/tavolet-service.service.in
  if [ "$PREFIX" = "$HOME/.local" ]; then
    unit_dir=$PREFIX/share/systemd/user
  else
    unit_dir=$PREFIX/lib/systemd/user
  fi
  unit_name=tavolet-service.service
fi

programs=(tavolet-service tavolet-desktop)
program_path() {
  case $1 in
    tavolet-service) echo "$build_dir/service/tavolet-service" ;;
    tavolet-desktop) echo "$build_dir/app/tavolet-desktop" ;;
  esac
}

case $action in
  install)
    [ -n "$build_dir" ] || { echo "install needs the build directory" >&2; exit 2; }
    for p in "${programs[@]}"; do
      src=$(program_path "$p")
      if [ -x "$src" ]; then
        install -D -m 0755 "$src" "$DESTDIR$bindir/$p"
        echo "installed $DESTDIR$bindir/$p"
      elif [ "$p" = tavolet-service ]; then
        echo "missing $src: build first" >&2
        exit 1
      fi
    done
    mkdir -p "$DESTDIR$unit_dir"
    sed "s|@BINDIR@|$bindir|g" "$unit_src" > "$DESTDIR$unit_dir/$unit_name"
    chmod 0644 "$DESTDIR$unit_dir/$unit_name"
    echo "installed $DESTDIR$unit_dir/$unit_name"
    ;;
  uninstall)
    for f in "${programs[@]/#/$DESTDIR$bindir/}" "$DESTDIR$unit_dir/$unit_name"; do
      if [ -e "$f" ]; then rm -f "$f" && echo "removed $f"; fi
    done
    ;;
  *)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac
