#!/bin/bash
# xdb import of a CSV into a table with two tags against sqlite3's .import of
# the same CSV into a table whose two indexes are created after the load, in
# one run. Not a test: it prints the two times.
#
#   bench/import_vs_sqlite.sh [ROWS] [DIR]     (defaults: 1000000, a new temporary folder)
#
# Needs build/xdb (the default preset) and the sqlite3 command (Debian sqlite3).
set -euo pipefail
rows=${1:-1000000}
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$here/build/xdb
dir=${2:-$(mktemp -d)}
mkdir -p "$dir"
csv=$dir/rows.csv

# NAME C(20) unique, AMOUNT N(12,2), BORN D, ACTIVE L: the benchmark's table
# without its memo.
awk -v n="$rows" 'BEGIN {
    print "NAME,AMOUNT,BORN,ACTIVE";
    for (i = 0; i < n; ++i) {
        k = (i * 7919) % n;
        printf "N%08d,%d.%02d,%04d-%02d-%02d,%s\n", k, (i * 37) % 100000 - 50000, i % 100,
               1950 + i % 60, 1 + i % 12, 1 + i % 28, (i % 2) ? "T" : "F";
    }
}' >"$csv"

seconds() { local start=$1 end=$2; awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'; }
now() { date +%s.%N; }

rm -f "$dir"/t.dbf "$dir"/t.mdx
"$tool" create "$dir/t.dbf" --force --field NAME:C:20 --field AMOUNT:N:12:2 --field BORN:D --field ACTIVE:L \
    --tag NAME=NAME --tag AMOUNT=AMOUNT >/dev/null
start=$(now)
"$tool" import "$dir/t.dbf" "$csv" --no-progress >/dev/null
end=$(now)
xdb_time=$(seconds "$start" "$end")
"$tool" check "$dir/t.dbf" >/dev/null

rm -f "$dir/t.sqlite"
start=$(now)
sqlite3 "$dir/t.sqlite" >/dev/null <<SQL
PRAGMA synchronous=OFF;
PRAGMA journal_mode=OFF;
CREATE TABLE t(name TEXT, amount NUMERIC, born TEXT, active TEXT);
.mode csv
.import --skip 1 $csv t
CREATE INDEX t_name ON t(name);
CREATE INDEX t_amount ON t(amount);
SQL

end=$(now)
sqlite_time=$(seconds "$start" "$end")

echo "rows: $rows"
echo "xdb import (two tags):                    ${xdb_time} s"
echo "sqlite3 .import, then two CREATE INDEX:   ${sqlite_time} s"
[ -z "${2:-}" ] && rm -rf "$dir"
exit 0
