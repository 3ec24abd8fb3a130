#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a Wine prefix that belongs
# to the build: $XDB_WINEPREFIX if set, else "wineprefix" in the build folder
# found above the program. The first caller creates the prefix; parallel
# callers wait for it.
set -euo pipefail
program=$1
shift

if [ -z "${XDB_WINEPREFIX:-}" ]; then
  dir=$(cd "$(dirname "$program")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do
    dir=$(dirname "$dir")
  done
  [ "$dir" = / ] && dir=$(cd "$(dirname "$program")" && pwd)
  XDB_WINEPREFIX=$dir/wineprefix
fi
export WINEPREFIX=$XDB_WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers, no desktop.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win32
unset DISPLAY

if [ ! -f "$WINEPREFIX/.xdb-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.xdb-ready" ]; then
    rm -rf "$WINEPREFIX"
    if ! wineboot -i > "$WINEPREFIX.log" 2>&1; then
      echo "wine-run: wineboot failed, see $WINEPREFIX.log" >&2
      exit 1
    fi
    wineserver -w
    touch "$WINEPREFIX/.xdb-ready"
  fi
  flock -u 9
  exec 9>&-
fi

exec wine "$program" "$@"
