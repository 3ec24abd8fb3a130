#!/bin/bash
# Paired runs of xdb's W1 load, W5 update and W6 delete for two builds of
# xdb-bench, in turn in every repetition, through the program's --child
# mode (one fresh process per workload, as xdb-bench runs them). Prints one
# line per repetition and build: N, repetition, build, seconds of W1, W5
# and W6; after the first repetition it compares the loaded files of the
# two builds byte by byte.
#
#   bench/pair_builds.sh OLD/xdb-bench NEW/xdb-bench 200000 3 [DIR]
set -eu
old=$1 new=$2 records=$3 repeat=$4 dir=${5:-$(mktemp -d /tmp/xdb-pair-XXXXXX)}
for r in $(seq 1 "$repeat"); do
  for side in old new; do
    bin=$old
    [ "$side" = new ] && bin=$new
    rm -rf "$dir/$side-load" "$dir/$side-update" "$dir/$side-delete"
    mkdir -p "$dir/$side-load"
    t1=$("$bin" --child xdb load "$records" "$dir/$side-load" | cut -d' ' -f1)
    cp -r "$dir/$side-load" "$dir/$side-update"
    t5=$("$bin" --child xdb update "$records" "$dir/$side-update" | cut -d' ' -f1)
    cp -r "$dir/$side-load" "$dir/$side-delete"
    t6=$("$bin" --child xdb delete "$records" "$dir/$side-delete" | cut -d' ' -f1)
    echo "$records $r $side $t1 $t5 $t6"
  done
  if [ "$r" = 1 ]; then
    for f in "$dir"/old-load/*; do
      cmp "$f" "$dir/new-load/$(basename "$f")" && echo "identical $(basename "$f")"
    done
  fi
done
