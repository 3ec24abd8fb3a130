#!/bin/bash
# xdb convert against the converters people use today, in one run: to SQLite
# against ogr2ogr -f SQLite (Debian gdal-bin), to a PostgreSQL script against
# pgdbf (Debian pgdbf). Not a test: it prints the times, run by run, with the
# paired ratios, and checks that every output holds every row.
#
#   bench/convert_vs_peers.sh [ROWS] [DIR] [REPEAT]   (defaults: 1000000, a new temporary folder, 3)
#
# Two tables of ROWS records each:
#   bench  the benchmark table of xdb-bench (NAME C(20), AMOUNT N(12,2), BORN D,
#          ACTIVE L, NOTE M; tags NAME and STR(AMOUNT,12,2)), made by its load
#   plain  the table of bench/import_vs_sqlite.sh (NAME, AMOUNT, BORN, ACTIVE,
#          no memo; tags NAME and AMOUNT), made by xdb import
# Neither peer reads the memos of a dBASE .dbt: ogr2ogr stores the memo's
# block number as a text, pgdbf (which reads FoxPro memo files) an empty
# text. The plain table is where all three do the same work.
#
# Peers that are missing are installed with apt-get when the script may do
# so (root, or sudo without a password); a peer that cannot be had is
# skipped with a message. Needs build/xdb and build/xdb-bench (the default
# preset) and the sqlite3 command.
set -euo pipefail
rows=${1:-1000000}
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$here/build/xdb
bench=$here/build/xdb-bench
dir=${2:-$(mktemp -d)}
repeat=${3:-3}
mkdir -p "$dir"
for program in "$tool" "$bench"; do
    [ -x "$program" ] || { echo "convert_vs_peers: $program is missing: build the default preset first" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "convert_vs_peers: the sqlite3 command is missing (Debian sqlite3)" >&2; exit 1; }

# A peer's program, installed from its Debian package when missing.
have() {
    local program=$1 package=$2
    command -v "$program" >/dev/null && return 0
    local run=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then run=(sudo -n); else
            echo "convert_vs_peers: $program is missing and cannot be installed here (apt-get install $package): skipped" >&2
            return 1
        fi
    fi
    echo "convert_vs_peers: installing $package for $program" >&2
    if ! "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$package" >&2; then
        "${run[@]}" apt-get update >&2 || true
        "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$package" >&2 || true
    fi
    command -v "$program" >/dev/null && return 0
    echo "convert_vs_peers: $package could not be installed: $program skipped" >&2
    return 1
}
ogr=0 pgdbf=0
have ogr2ogr gdal-bin && ogr=1
have pgdbf pgdbf && pgdbf=1

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
fail() { echo "convert_vs_peers: $*" >&2; exit 1; }

# The tables.
echo "convert_vs_peers: making the tables of $rows records in $dir" >&2
mkdir -p "$dir/bench"
rm -f "$dir"/bench/bench.*
"$bench" --child xdb load "$rows" "$dir/bench" >/dev/null || fail "xdb-bench could not make the table"
mkdir -p "$dir/plain"
csv=$dir/plain/rows.csv
awk -v n="$rows" 'BEGIN {
    print "NAME,AMOUNT,BORN,ACTIVE";
    for (i = 0; i < n; ++i) {
        k = (i * 7919) % n;
        printf "N%08d,%d.%02d,%04d-%02d-%02d,%s\n", k, (i * 37) % 100000 - 50000, i % 100,
               1950 + i % 60, 1 + i % 12, 1 + i % 28, (i % 2) ? "T" : "F";
    }
}' >"$csv"
rm -f "$dir"/plain/plain.*
"$tool" create "$dir/plain/plain.dbf" --force --field NAME:C:20 --field AMOUNT:N:12:2 --field BORN:D --field ACTIVE:L \
    --tag NAME=NAME --tag AMOUNT=AMOUNT >/dev/null
"$tool" import "$dir/plain/plain.dbf" "$csv" --no-progress >/dev/null
rm -f "$csv"

# Rows of a table in a SQLite file, and of the COPY of a PostgreSQL script.
sqlite_rows() { sqlite3 "$1" "SELECT count(*) FROM \"$2\""; }
copy_rows() { awk '/^\\\.$/ { inside = 0 } inside { n++ } /^\\?COPY / { inside = 1 } END { print n + 0 }' "$1"; }
check_rows() {
    local what=$1 got=$2
    [ "$got" = "$rows" ] || fail "$what holds $got rows, not $rows"
}

out=$dir/out
mkdir -p "$out"
results=()
for table in bench plain; do
    dbf=$dir/$table/$table.dbf
    # The columns of the tags that xdb makes indexes of, for the peers' indexes.
    if [ "$table" = bench ]; then index_columns="name"; else index_columns="name amount"; fi
    for run in $(seq 1 "$repeat"); do
        echo "convert_vs_peers: $table, run $run of $repeat" >&2
        rm -f "$out"/*
        start=$(now)
        "$tool" convert "$dbf" "$out/xdb.sqlite" --format sqlite --no-progress 2>/dev/null
        end=$(now)
        xdb_sqlite=$(seconds "$start" "$end")
        check_rows "xdb's SQLite file" "$(sqlite_rows "$out/xdb.sqlite" "$table")"

        ogr_time=- ogr_index_time=-
        if [ "$ogr" = 1 ]; then
            start=$(now)
            ogr2ogr -f SQLite "$out/ogr.sqlite" "$dbf" 2>/dev/null
            end=$(now)
            indexes=""
            for column in $index_columns; do indexes+="CREATE INDEX ${table}_$column ON $table($column);"; done
            sqlite3 "$out/ogr.sqlite" "$indexes"
            indexed=$(now)
            ogr_time=$(seconds "$start" "$end")
            ogr_index_time=$(seconds "$start" "$indexed")
            check_rows "ogr2ogr's SQLite file" "$(sqlite_rows "$out/ogr.sqlite" "$table")"
        fi

        start=$(now)
        "$tool" convert "$dbf" "$out/xdb.sql" --format pgsql --no-progress 2>/dev/null
        end=$(now)
        xdb_pgsql=$(seconds "$start" "$end")
        check_rows "xdb's PostgreSQL script" "$(copy_rows "$out/xdb.sql")"

        pgdbf_time=-
        if [ "$pgdbf" = 1 ]; then
            memo=()
            [ -f "$dir/$table/$table.dbt" ] && memo=(-m "$dir/$table/$table.dbt")
            start=$(now)
            # shellcheck disable=SC2086
            pgdbf -P "${memo[@]}" "$dbf" $index_columns >"$out/pgdbf.sql"
            end=$(now)
            pgdbf_time=$(seconds "$start" "$end")
            check_rows "pgdbf's script" "$(copy_rows "$out/pgdbf.sql")"
        fi
        results+=("| $table | $run | $xdb_sqlite | $ogr_time | $ogr_index_time | $(ratio "$xdb_sqlite" "$ogr_index_time") | $xdb_pgsql | $pgdbf_time | $(ratio "$xdb_pgsql" "$pgdbf_time") |")
    done
done

echo "rows: $rows; every output checked to hold every row"
echo
echo "| table | run | xdb → SQLite | ogr2ogr | ogr2ogr + CREATE INDEX | xdb / (ogr2ogr + index) | xdb → pgsql | pgdbf | xdb / pgdbf |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${results[@]}"
[ -z "${2:-}" ] && rm -rf "$dir"
exit 0
