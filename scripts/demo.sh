#!/usr/bin/env bash
# Installs what the tool needs when it is missing, builds build/xdb and runs
# `xdb demo` (arguments are passed on: a folder for the demo files).
set -euo pipefail
cd "$(dirname "$0")/.."

# What the default preset configures: the library, the tool, the tests and the
# benchmark against SQLite.
packages=(cmake g++ googletest libcli11-dev libsqlite3-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

cmake --preset default >/dev/null
cmake --build --preset default --target xdb_cli -j "$(nproc)"
exec build/xdb demo "$@"
