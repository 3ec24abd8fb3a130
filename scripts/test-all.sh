#!/usr/bin/env bash
# Installs what the build and the tests need when it is missing, then builds
# every preset (default, asan, m32, win32) and runs every test in each.
# win32 cross-builds with mingw-w64 and runs its tests under Wine.
# XDB_PRESETS picks presets (all by default); XDB_JOBS sets the parallelism
# (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."

presets=${XDB_PRESETS:-default asan m32 win32}

packages=(cmake g++ g++-multilib clang googletest locales libcli11-dev nlohmann-json3-dev libdbd-xbase-perl python3-dbf python3-dbfread libsqlite3-dev)
# The Python package: its module, its tests (pytest) and its install into a
# virtual environment with pip.
packages+=(python3-dev python3-pytest python3-venv python3-pip)
# The Windows cross toolchain and Wine (32-bit, so the i386 architecture),
# without the desktop extras that Wine recommends.
win32_packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386)

missing_of() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || echo "$package"
  done
}
missing=($(missing_of "${packages[@]}"))
win32_missing=()
case " $presets " in *" win32 "*) win32_missing=($(missing_of "${win32_packages[@]}")) ;; esac

if [ ${#missing[@]} -gt 0 ] || [ ${#win32_missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]} ${win32_missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  if [ ${#win32_missing[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
  fi
  if [ ${#win32_missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${win32_missing[@]}"
  fi
fi

# The PostgreSQL server for the tests that load convert's pgsql scripts: they
# start one of their own in a temporary folder. Where the package cannot be
# installed, those tests are skipped and say why.
if [ -n "$(missing_of postgresql)" ]; then
  echo "installing: postgresql"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  if ! { "${sudo_cmd[@]}" apt-get update -q && DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q postgresql; }; then
    echo "postgresql could not be installed: the PostgreSQL load tests will be skipped"
  fi
fi

jobs=${XDB_JOBS:-$(nproc)}
for preset in $presets; do
  echo "=== preset $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# The Python package installed with pip into a fresh virtual environment,
# built by its own backend without a package index, and imported there.
echo "=== pip install ./python ==="
venv=$(mktemp -d)
/usr/bin/python3 -m venv "$venv"
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$venv/bin/pip" install --no-index --quiet ./python
(cd "$venv" && "$venv/bin/python" -c 'import xdb; print("xdb", xdb.__file__)')
rm -rf "$venv"

# The fuzz targets, each for a short while (XDB_FUZZ_SECONDS, 60 by
# default; 0 skips them). New inputs go to a scratch copy of the seeds; the
# real files of the shared corpus serve as further seeds when present.
fuzz_seconds=${XDB_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "=== fuzz targets, ${fuzz_seconds}s each ==="
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs"
  root=$(pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  shared=../shared/corpus
  for target in table memo index expression operations csv codepage access bulk where; do
    mkdir -p "$work/$target/new" "$work/$target/real"
    case $target in
      table) pattern='*.[dD][bB][fF]' ;;
      memo) pattern='*.[dD][bB][tT]' ;;
      index) pattern='*.[mM][dD][xX]' ;;
      *) pattern='' ;;
    esac
    if [ -n "$pattern" ] && [ -d "$shared" ]; then
      find "$shared" -type f -name "$pattern" -size -256k -exec cp {} "$work/$target/real/" \;
    fi
    mkdir -p build-fuzz/artifacts
    status=0
    (cd "$work/$target" && "$root/build-fuzz/fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" \
      -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$root/build-fuzz/artifacts/$target-" \
      new "$root/fuzz/corpus/$target" "$root/fuzz/regressions/$target" real) > "$work/$target.log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|Done )' "$work/$target.log" | sed "s/^/$target: /"
    if [ "$status" -ne 0 ]; then
      tail -60 "$work/$target.log"
      echo "fuzz target $target failed; its input is in build-fuzz/artifacts/"
      exit 1
    fi
  done
fi
