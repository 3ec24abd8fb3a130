#!/usr/bin/env python3
"""A full scan of the benchmark's table into dicts: the xdb package against
dbfread, in one run, on one table.

The table is the benchmark's (bench/README.md): NAME C(20), AMOUNT N(12,2),
BORN D, ACTIVE L, NOTE M of about 100 bytes of text, tags on NAME and on
STR(AMOUNT,12,2), 200,000 records by default; it is written once through the
package into a temporary folder (or --dir). Each reader then delivers every
record as a dict with every value, memo included, --repeat times, the
readers in turn within each repetition so that a changing load on the
machine falls on all of them alike; the best time of each counts, and the
median of each repetition's ratio to dbfread's time is shown beside it. Not
a test: the figures depend on the machine.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_scan.py
    PYTHONPATH=build/python /usr/bin/python3 bench/python_scan.py --records 1000000 --repeat 5
"""

import argparse
import datetime
import os
import statistics
import tempfile
import time
from decimal import Decimal

import xdb

FIRST_NAMES = ["Ada", "Bruno", "Carla", "Dmitri", "Elena", "Farid", "Greta", "Hugo", "Ines", "Jonas", "Kira",
               "Lars", "Mira", "Nils", "Olga", "Pavel", "Quinn", "Rosa", "Sven", "Tara", "Ulla", "Viktor", "Wanda",
               "Xaver", "Yara", "Zoltan", "Amelie", "Boris", "Celine", "Darius", "Edith", "Fabian"]


def scatter(x):
    """The benchmark generator's bijection of 32-bit integers."""
    x ^= x >> 16
    x = (x * 0x7FEB352D) & 0xFFFFFFFF
    x ^= x >> 15
    x = (x * 0x846CA68B) & 0xFFFFFFFF
    x ^= x >> 16
    return x


def name_of(i):
    code = scatter(i)
    letters = []
    rest = code
    for _ in range(7):
        letters.append(chr(ord("a") + rest % 26))
        rest //= 26
    letters.reverse()
    letters[0] = letters[0].upper()
    return FIRST_NAMES[code & 31] + " " + "".join(letters)


def row_of(i):
    code = scatter(i ^ 0x5BD1E995)
    return {
        "NAME": name_of(i),
        "AMOUNT": Decimal(code % 1_000_000_000) / 100,
        "BORN": datetime.date(1940 + code % 60, 1 + code % 12, 1 + code % 28),
        "ACTIVE": code % 3 != 0,
        "NOTE": f"Record {i}: a note of about a hundred bytes of text, written for the scan, {code:010d}.",
    }


def make_table(path, records):
    xdb.create(path, [("NAME", "C", 20), ("AMOUNT", "N", 12, 2), ("BORN", "D"), ("ACTIVE", "L"), ("NOTE", "M")],
               [("NAME", "NAME"), xdb.TagSpec("AMOUNT", "STR(AMOUNT,12,2)", "C", 12)])
    with xdb.open(path, "r+") as table:
        for i in range(1, records + 1):
            table.append(row_of(i))


def paired(repeat, readers):
    """Runs every reader once per repetition, in turn; the times of each."""
    times = {name: [] for name, _ in readers}
    counts = {}
    for _ in range(repeat):
        for name, scan in readers:
            start = time.perf_counter()
            counts[name] = scan()
            times[name].append(time.perf_counter() - start)
    return times, counts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", help="the folder of the table (kept; made once per record count)")
    args = parser.parse_args()

    folder = args.dir or tempfile.mkdtemp(prefix="xdb-python-scan-")
    # The engine takes file names of at most eight characters before the dot.
    path = os.path.join(folder, f"s{args.records}.dbf")
    if not os.path.exists(path):
        start = time.perf_counter()
        make_table(path, args.records)
        print(f"table of {args.records:,} records written in {time.perf_counter() - start:.1f} s")

    def xdb_scan():
        with xdb.open(path) as table:
            return sum(1 for _ in table)

    def xdb_float_scan():
        with xdb.open(path, numbers="float") as table:
            return sum(1 for _ in table)

    # Opened for this process alone, the engine keeps the header and the
    # memo file's facts between reads; opened read-only it reads them again
    # for every record, since another program may change them.
    def xdb_exclusive_scan():
        with xdb.open(path, "r+") as table:
            return sum(1 for _ in table)

    readers = [("xdb, mode r", xdb_scan), ("xdb, mode r, numbers=float", xdb_float_scan),
               ("xdb, mode r+", xdb_exclusive_scan)]
    try:
        import dbfread
    except ImportError:
        dbfread = None
    if dbfread:
        def dbfread_scan():
            return sum(1 for _ in dbfread.DBF(path, load=False))
        readers.append(("dbfread", dbfread_scan))
    times, counts = paired(args.repeat, readers)

    print(f"full scan into dicts, {args.records:,} records, best of {args.repeat}, readers in turn:")
    print("| reader | seconds | records/s | dbfread time / this | median of the paired ratios |")
    print("|---|---|---|---|---|")
    reference = times["dbfread"] if dbfread else None
    for name, _ in readers:
        assert counts[name] == args.records, (name, counts[name])
        seconds = min(times[name])
        ratio = paired_ratio = "-"
        if reference:
            ratio = f"{min(reference) / seconds:.1f}"
            paired_ratio = f"{statistics.median(r / t for r, t in zip(reference, times[name])):.1f}"
        print(f"| {name} | {seconds:.3f} | {args.records / seconds:,.0f} | {ratio} | {paired_ratio} |")


if __name__ == "__main__":
    main()
