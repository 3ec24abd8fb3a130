"""A table written from Python read back identically by other programs'
readers: python3-dbfread, python3-dbf and Perl's XBase (libdbd-xbase-perl).
python3-dbf in Debian reads no table with dBASE IV memos, so it reads the
table without its memo field."""

import datetime
import shutil
import subprocess
from decimal import Decimal

import pytest

import xdb

ROWS = [
    {"NAME": "Zoë €uro", "QTY": 3, "AMOUNT": Decimal("-1.50"), "BORN": datetime.date(1999, 12, 31), "OK": True,
     "NOTE": "line 1\r\nline 2 ü"},
    {"NAME": "Bob", "QTY": None, "AMOUNT": None, "BORN": None, "OK": None, "NOTE": None},
    {"NAME": "  leading", "QTY": -99999, "AMOUNT": Decimal("12345.67"), "BORN": datetime.date(1, 1, 1),
     "OK": False, "NOTE": "x" * 1500},
    {"NAME": "x" * 20, "QTY": 0, "AMOUNT": Decimal("0.01"), "BORN": datetime.date(2024, 2, 29), "OK": True,
     "NOTE": ""},
]


def write_table(folder, memo):
    fields = [("NAME", "C", 20), ("QTY", "N", 6, 0), ("AMOUNT", "N", 10, 2), ("BORN", "D"), ("OK", "L")]
    if memo:
        fields.append(("NOTE", "M"))
    path = folder / ("memo.dbf" if memo else "plain.dbf")
    xdb.create(path, fields, [("NAME", "NAME"), ("AMOUNT", "AMOUNT")], encoding="cp1252")
    with xdb.open(path, "r+") as table:
        for row in ROWS:
            table.append({k: v for k, v in row.items() if memo or k != "NOTE"})
        # A deleted record that no reader may show.
        table.delete(table.append({"NAME": "gone"}))
    assert xdb.check(path).clean
    return path


def expected(memo):
    rows = []
    for row in ROWS:
        row = dict(row)
        if not memo:
            del row["NOTE"]
        elif row["NOTE"] == "":
            row["NOTE"] = None  # an empty memo is stored as no memo
        rows.append(row)
    return rows


def normal(name, value):
    """A peer's value in the package's terms."""
    if isinstance(value, str):
        value = value.rstrip()
        if name == "NOTE":
            return value or None
        return value
    if isinstance(value, float):
        return Decimal(str(value)).quantize(Decimal("0.01")) if name == "AMOUNT" else int(value)
    return value


def ours(row):
    out = {}
    for name, value in row.items():
        if isinstance(value, str):
            value = value.rstrip()
        out[name] = value
    return out


@pytest.mark.parametrize("memo", [True, False], ids=["with memo", "without memo"])
def test_dbfread_reads_what_the_package_writes(tmp_path, memo):
    dbfread = pytest.importorskip("dbfread")
    path = write_table(tmp_path, memo)
    read = []
    for record in dbfread.DBF(str(path), char_decode_errors="strict"):
        row = {}
        for name, value in record.items():
            if name == "NOTE" and isinstance(value, str):
                # dbfread takes the counted memo's 8-byte prefix as text and
                # so reads 8 bytes past it: zeros of the block here.
                value = value.rstrip("\0")
            row[name] = normal(name, value)
        read.append(row)
    assert read == [ours(r) for r in expected(memo)]


def test_python3_dbf_reads_what_the_package_writes(tmp_path):
    dbf = pytest.importorskip("dbf")
    path = write_table(tmp_path, memo=False)
    table = dbf.Table(str(path))
    table.open(dbf.READ_ONLY)
    try:
        read = []
        for record in table:
            if dbf.is_deleted(record):
                continue
            row = {}
            for name in table.field_names:
                value = record[name]
                row[name.upper()] = normal(name.upper(), value)
            read.append(row)
    finally:
        table.close()
    assert read == [ours(r) for r in expected(memo=False)]


PERL_READER = r"""
use strict; use XBase; use Encode;
binmode STDOUT, ':utf8';
my $t = new XBase $ARGV[0] or die XBase->errstr;
for my $i (0 .. $t->last_record) {
    my ($deleted, @v) = $t->get_record($i);
    next if $deleted;
    print join("\x1f", map { defined $_ ? decode('cp1252', $_) : "\x1e" } @v), "\x1d";
}
"""


@pytest.mark.parametrize("memo", [True, False], ids=["with memo", "without memo"])
def test_perl_xbase_reads_what_the_package_writes(tmp_path, memo):
    if not shutil.which("perl") or subprocess.run(["perl", "-MXBase", "-e", "1"]).returncode != 0:
        pytest.skip("libdbd-xbase-perl is not installed")
    path = write_table(tmp_path, memo)
    out = subprocess.run(["perl", "-e", PERL_READER, str(path)], capture_output=True, check=True).stdout
    names = ["NAME", "QTY", "AMOUNT", "BORN", "OK"] + (["NOTE"] if memo else [])
    read = []
    for line in out.decode("utf-8").split("\x1d")[:-1]:
        row = {}
        for name, text in zip(names, line.split("\x1f")):
            if text == "\x1e" or (text == "" and name != "NAME"):
                value = None
            elif name == "QTY":
                value = int(text)
            elif name == "AMOUNT":
                value = Decimal(text).quantize(Decimal("0.01"))
            elif name == "BORN":
                # XBase gives a date's digits as a number: 00010101 as 10101.
                text = text.zfill(8)
                value = datetime.date(int(text[:4]), int(text[4:6]), int(text[6:]))
            elif name == "OK":
                value = text == "1"
            else:
                value = normal(name, text)
            row[name] = value
        read.append(row)
    assert read == [ours(r) for r in expected(memo)]
