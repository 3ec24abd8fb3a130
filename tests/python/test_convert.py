"""to_records and to_sqlite: the records as plain dicts, and a SQLite
database written by the tool's converter."""

import datetime
import sqlite3
from decimal import Decimal

import pytest

import xdb


def test_to_records_gives_plain_dicts(people):
    with xdb.open(people, "r+") as table:
        table.delete(2)
        records = table.to_records()
        everything = table.to_records(deleted=True)
    assert all(type(r) is dict for r in records)
    assert [r["FIRST"] for r in records] == ["Ann", "Al", "Zoe"]
    assert len(everything) == 4 and everything[1]["FIRST"] == "Bob"


def test_to_sqlite_writes_every_record(people, tmp_path):
    out = tmp_path / "out.sqlite"
    try:
        with xdb.open(people) as table:
            table.to_sqlite(out)
            assert not table.closed and len(table) == 4
    except NotImplementedError:
        pytest.skip("this build has no SQLite")
    with sqlite3.connect(out) as db:
        rows = db.execute("SELECT LAST, FIRST, AMOUNT, BORN, OK, NOTE FROM people ORDER BY rowid").fetchall()
    assert rows[0][:2] == ("Müller", "Ann")
    assert Decimal(str(rows[0][2])) == Decimal("12.50")
    assert rows[0][3] == "1970-01-02" and rows[0][5] == "first\r\nnote"
    assert [r[1] for r in rows] == ["Ann", "Bob", "Al", "Zoe"]
    assert rows[3][2] is None and rows[2][3] is None
    # A second conversion into the same database is refused unless replacing.
    with pytest.raises(xdb.Error):
        xdb.to_sqlite(people, out)
    xdb.to_sqlite(people, out, replace=True)
    with pytest.raises(xdb.NotFound):
        xdb.to_sqlite(tmp_path / "missing.dbf", tmp_path / "other.sqlite")
