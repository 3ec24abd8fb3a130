"""Reading: every table of the corpus read equal to the command-line tool's
JSON dump and, where dbfread reads it right, to dbfread; records by number,
in tag order and by key."""

import base64
import datetime
from decimal import Decimal

import pytest

import xdb
from conftest import CORPUS, corpus_tables, tool_json

TABLES = corpus_tables()
IDS = [str(p.relative_to(CORPUS)) for p in TABLES]


def same_value(ours, expected, invalid):
    """Whether a value of the package equals the tool's JSON value."""
    if invalid is not None:
        return isinstance(ours, xdb.BadValue) and expected is None
    if expected is None:
        return ours is None
    if isinstance(expected, bool):
        return ours is expected
    if isinstance(expected, (int, Decimal)):
        return not isinstance(ours, bool) and isinstance(ours, (int, Decimal)) and Decimal(ours) == Decimal(expected)
    if isinstance(expected, dict):
        return isinstance(ours, bytes) and ours == base64.b64decode(expected["base64"])
    if isinstance(ours, datetime.date):
        return ours.isoformat() == expected
    return ours == expected


@pytest.mark.skipif(not TABLES, reason="the corpus of other programs' files is not there")
@pytest.mark.parametrize("path", TABLES, ids=IDS)
def test_corpus_table_reads_as_the_tool_dumps_it(path):
    status, expected = tool_json(path, "--deleted")
    try:
        table = xdb.open(path)
    except xdb.Error as error:
        # What the tool refuses, the package refuses, with a status.
        assert status != 0 and expected is None, f"the tool reads what the package refuses: {error}"
        assert error.status < 0
        return
    with table:
        assert expected is not None, "the package reads what the tool refuses"
        records = list(table.records(deleted=True))
        assert len(records) == len(expected)
        names = table.field_names
        for record, want in zip(records, expected):
            invalid = want.get("_invalid", {})
            assert record.deleted == want["#deleted"]
            assert list(record) == names
            for name in names:
                assert same_value(record[name], want[name], invalid.get(name)), (
                    f"record {record.recno} field {name}: {record[name]!r}, the tool {want[name]!r}")
            for name in invalid:
                assert isinstance(record[name], xdb.BadValue) and record[name].field == name
        # Records by number are the same records.
        for record in records[:5]:
            assert table[record.recno] == record
        assert len(table) == len(records)
        assert [r.recno for r in table] == [r.recno for r in records if not r.deleted]
        assert [r.recno for r in table.records(deleted="only")] == [r.recno for r in records if r.deleted]


def python_codec(code_page):
    return "cp" + code_page if code_page.isdigit() else code_page


# dbfread reads a counted memo 8 bytes too far (its length prefix counted as
# text), so memo fields are compared only for the terminated layout; it
# reads F fields through float, compared as floats.
@pytest.mark.skipif(not TABLES, reason="the corpus of other programs' files is not there")
@pytest.mark.parametrize("path", TABLES, ids=IDS)
def test_corpus_table_reads_as_dbfread_reads_it(path):
    dbfread = pytest.importorskip("dbfread")
    try:
        table = xdb.open(path)
    except xdb.Error:
        pytest.skip("not a table the package reads")
    with table:
        header = table.header
        names = [f.name for f in table.fields]
        if len(set(names)) != len(names):
            pytest.skip("dbfread keeps one value of fields of one name")
        memo_fields = {f.name for f in table.fields if f.type in "MBG"}
        compare_memos = header["memo_layout"] == "terminated"
        theirs = dbfread.DBF(str(path), encoding=python_codec(header["code_page"]), load=False,
                             char_decode_errors="replace", ignore_missing_memofile=True)
        compared = 0
        for ours, their in zip(table, theirs):
            for field in table.fields:
                a, b = ours[field.name], their[field.name]
                if isinstance(a, xdb.BadValue) or (field.name in memo_fields and not compare_memos):
                    continue
                if isinstance(a, str) and isinstance(b, str):
                    assert a.rstrip("\0 ") == b.rstrip("\0 "), (ours.recno, field.name)
                elif isinstance(a, (Decimal, int)) and not isinstance(a, bool) and isinstance(b, float):
                    assert float(a) == pytest.approx(b, rel=1e-12), (ours.recno, field.name)
                elif isinstance(a, bytes) and isinstance(b, str):
                    continue  # a binary memo that dbfread decodes as text
                else:
                    assert a == b, (ours.recno, field.name)
                compared += 1
        assert compared > 0 or len(table) == 0 or not table.fields


@pytest.mark.skipif(not TABLES, reason="the corpus of other programs' files is not there")
def test_tag_walks_and_searches_on_a_corpus_index():
    path = CORPUS / "plc-project" / "XUTILS" / "listen" / "XR000001.DBF"
    if not path.exists():
        pytest.skip("XR000001 is not in the corpus")
    with xdb.open(path) as table:
        records = list(table)
        for tag in table.tags:
            walked = list(table.walk(tag.name))
            backwards = list(table.walk(tag.name, reverse=True))
            assert sorted(r.recno for r in walked) == sorted(r.recno for r in records)
            assert [r.recno for r in backwards] == [r.recno for r in walked][::-1]
        # ID is unique and numeric: each record found by its own value.
        for record in records:
            assert [r.recno for r in table.find("TAG_ID", record["ID"])] == [record.recno]
        # A five-part key: the leading parts given as a tuple find every
        # record whose fields hold them.
        first = records[0]
        found = table.find("TAG_USEDOP", (first["OPTYPE"], first["OPACCESS"]))
        want = [r.recno for r in records if (r["OPTYPE"], r["OPACCESS"]) == (first["OPTYPE"], first["OPACCESS"])]
        assert sorted(r.recno for r in found) == sorted(want)


def test_walk_and_find_in_every_mode(people):
    with xdb.open(people) as table:
        assert [r["FIRST"] for r in table.walk("NAMES")] == ["Zoe", "Ann", "Al", "Bob"]
        assert [r["FIRST"] for r in table.walk("NAMES", reverse=True)] == ["Bob", "Al", "Ann", "Zoe"]
        assert [r.recno for r in table.find("NAMES", ("Smith", "Bob"))] == [2]
        assert [r.recno for r in table.find("NAMES", ("Smith",))] == [3, 2]
        assert [r.recno for r in table.find("NAMES", "Smith")] == [3, 2]
        assert [r.recno for r in table.find("NAMES", "Sm", mode="prefix")] == [3, 2]
        assert sorted(r.recno for r in table.find("LAST", "SM", mode="prefix")) == [2, 3]
        assert [r.recno for r in table.find("LAST", "Mü", mode="prefix")] == [1]
        assert table.find("NAMES", "Jones") == []
        assert [r.recno for r in table.find("NAMES", "N", mode="ge")] == [3, 2]
        assert [r.recno for r in table.find("NAMES", "N", mode="le")] == [4, 1]
        assert [r.recno for r in table.find("AMOUNT", 3)] == [2]
        assert [r.recno for r in table.find("AMOUNT", Decimal("3.00"))] == [2]
        assert [r.recno for r in table.find("AMOUNT", 12.5)] == [1]
        # A blank number has the key of 0.
        assert [r.recno for r in table.find("AMOUNT", 0, mode="ge")] == [4, 2, 1]
        assert [r.recno for r in table.find("AMOUNT", 0, mode="le")] == [3, 4]
        assert [r.recno for r in table.find("BORN", datetime.date(2024, 2, 29))] == [4]
        # A blank date has the greatest key.
        assert [r.recno for r in table.find("BORN", datetime.date(1990, 1, 1), mode="ge")] == [2, 4, 3]
        with pytest.raises(TypeError):
            table.find("BORN", "2024-02-29")
        with pytest.raises(xdb.NoSuchTag):
            table.find("NOSUCH", "x")
        with pytest.raises(ValueError):
            table.find("NAMES", ("a", "b", "c"))


def test_header_fields_tags_and_records_by_number(people):
    with xdb.open(people) as table:
        assert table.fields[2] == xdb.Field("AMOUNT", "N", 10, 2)
        tags = {t.name: t for t in table.tags}
        assert sorted(tags) == ["AMOUNT", "BORN", "LAST", "NAMES"]
        names = tags["NAMES"]
        assert (names.expression, names.key_type, names.key_length, names.unique, names.descending) == (
            "LAST+FIRST", "C", 20, False, False)
        assert tags["AMOUNT"].key_type == "N" and tags["BORN"].key_type == "D"
        header = table.header
        assert header["record_count"] == 4 and header["language_driver"] == 0x03
        assert header["code_page"] == "1252" and header["memo_layout"] == "counted"
        assert header["production_index"] is True
        assert len(table) == 4
        assert table[1]["LAST"] == "Müller" and table[1]["NOTE"] == "first\r\nnote"
        assert table[3]["NOTE"] == "x" * 700
        assert table[4].recno == 4 and not table[4].deleted
        for recno in (0, 5):
            with pytest.raises(IndexError):
                table[recno]
        assert table.key_count("NAMES") == 4
    with pytest.raises(ValueError):
        len(table)


def test_encoding_given_reads_the_text_in_that_code_page(people):
    with xdb.open(people, encoding="cp850") as table:
        # 0xFC is ü in 1252 and ³ in 850.
        assert table[1]["LAST"] == "M³ller"
    with pytest.raises(ValueError):
        xdb.open(people, encoding="no-such-code-page")
