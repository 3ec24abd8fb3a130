"""Writing: appends, updates, deletions and recalls keep every tag true
(the strict checker and the tool's check find nothing), and the pack, the
rebuild of tags and the check by name."""

import datetime
import warnings
from decimal import Decimal

import pytest

import xdb
from conftest import CORPUS, copy_table, tool_check_clean


def names_key(record):
    return (record["LAST"] or "").ljust(12) + (record["FIRST"] or "").ljust(8)


def assert_tags_true(path):
    """Every tag holds exactly the records, in the order of its key."""
    report = xdb.check(path)
    assert report.clean, [f for f in report.findings if f.outcome != "good"]
    tool_check_clean(path)
    with xdb.open(path) as table:
        everything = list(table.records(deleted=True))
        for tag in table.tags:
            walked = list(table.walk(tag.name, deleted=True))
            assert sorted(r.recno for r in walked) == sorted(r.recno for r in everything), tag.name
        walked = [names_key(r) for r in table.walk("NAMES", deleted=True)]
        assert walked == sorted(walked)


@pytest.mark.parametrize("mode", ["r+", "shared"])
def test_appends_updates_deletions_keep_every_tag_true(people, mode):
    with xdb.open(people, mode) as table:
        recno = table.append({"LAST": "Baker", "FIRST": "Cy", "AMOUNT": Decimal("99.99"),
                              "BORN": datetime.date(1985, 5, 5), "OK": True, "NOTE": "new memo"})
        assert recno == 5
        table.update(2, {"LAST": "Jones", "AMOUNT": 42, "NOTE": "a memo where there was none"})
        table.update(3, {"NOTE": "short"})
        table.delete(1)
        table.delete(4)
        table.undelete(4)
        assert table[1].deleted and not table[4].deleted
        assert [r.recno for r in table.find("NAMES", ("Jones", "Bob"))] == [2]
        assert table.find("NAMES", ("Smith", "Bob")) == []
        assert [r.recno for r in table.find("AMOUNT", 42)] == [2]
        assert table.find("AMOUNT", 3) == []
        # A deleted record keeps its keys; the searches pass over it unless asked.
        assert [r.recno for r in table.find("BORN", datetime.date(1970, 1, 2), deleted=True)] == [1]
        assert table.find("BORN", datetime.date(1970, 1, 2)) == []
        assert table[2]["NOTE"] == "a memo where there was none" and table[3]["NOTE"] == "short"
        assert table[2]["FIRST"] == "Bob"  # a field not named is kept
    assert_tags_true(people)


def test_many_appends_split_pages_and_stay_true(tmp_path):
    path = tmp_path / "many.dbf"
    xdb.create(path, [("NAME", "C", 30), ("N", "N", 8)], [("NAME", "NAME"), ("N", "N")])
    with xdb.open(path, "r+") as table:
        for i in range(3000):
            table.append({"NAME": f"name {(i * 7919) % 3000:05d}", "N": 3000 - i})
        for i in range(1, 3001, 3):
            table.update(i, {"NAME": f"renamed {i:05d}"})
        for i in range(2, 3001, 5):
            table.delete(i)
        walked = [r["NAME"] for r in table.walk("NAME")]
        assert walked == sorted(walked) and len(walked) == 3000 - 600
    report = xdb.check(path)
    assert report.clean
    tool_check_clean(path)


def test_pack_and_reindex(people):
    with xdb.open(people, "r+") as table:
        table.delete(2)
        table.delete(3)
        result = table.pack()
        assert (result["records_before"], result["records_kept"]) == (4, 2)
        assert len(table) == 2 and [r["FIRST"] for r in table] == ["Ann", "Zoe"]
        assert [r.recno for r in table.find("NAMES", "Adams")] == [2]
        rebuilt = table.reindex()
        assert sorted(rebuilt["tags"]) == ["AMOUNT", "BORN", "LAST", "NAMES"]
        assert table.reindex("names")["tags"] == ["NAMES"]
        with pytest.raises(xdb.NoSuchTag):
            table.reindex("NOSUCH")
        # The table is open again after each.
        assert table.append({"LAST": "Clark"}) == 3
    assert_tags_true(people)
    assert xdb.reindex(people)["tags"]


def test_pack_needs_the_table_alone(people):
    with xdb.open(people, "shared") as table:
        with pytest.raises(xdb.Error) as caught:
            table.pack()
        assert caught.value.status == -263


def test_writes_refused_in_read_only_mode(people):
    before = people.read_bytes()
    with xdb.open(people) as table:
        for write in (lambda: table.append({"LAST": "x"}), lambda: table.update(1, {"LAST": "x"}),
                      lambda: table.delete(1), lambda: table.undelete(1)):
            with pytest.raises(xdb.ReadOnly):
                write()
        with pytest.raises(IndexError):
            table.read_only_check = table[9]
    assert people.read_bytes() == before


def test_a_key_a_unique_tag_has_already_is_told_on_rewrite(tmp_path):
    path = tmp_path / "unique.dbf"
    xdb.create(path, [("CODE", "C", 4)], [xdb.TagSpec("CODE", "CODE", unique=True)])
    with xdb.open(path, "r+") as table:
        table.append({"CODE": "A"})
        table.append({"CODE": "B"})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            table.update(2, {"CODE": "A"})
        assert [w.category for w in caught] == [xdb.DuplicateKeyWarning]
        # The tag keeps the key of the first record that has it.
        assert [r.recno for r in table.find("CODE", "A")] == [1]
        assert table[2]["CODE"] == "A"
    assert xdb.check(path).clean


def test_create_infers_keys_and_refuses_bad_definitions(tmp_path):
    path = tmp_path / "made.dbf"
    xdb.create(path, ["NAME C(20)", ("CITY", "C", 15), ("ZIP", "N", 5), ("BORN", "D"), ("NOTE", "M")],
               [("CITYZIP", "UPPER(CITY)+STR(ZIP,5)"), ("BORN", "BORN"), ("BYDATE", "DTOS(BORN)+NAME"),
                xdb.TagSpec("DESC", "ZIP", descending=True)], encoding="koi8-r")
    with xdb.open(path) as table:
        tags = {t.name: t for t in table.tags}
        assert (tags["CITYZIP"].key_type, tags["CITYZIP"].key_length) == ("C", 20)
        assert (tags["BYDATE"].key_type, tags["BYDATE"].key_length) == ("C", 28)
        assert tags["BORN"].key_type == "D" and tags["DESC"].descending
        assert table.fields[4] == xdb.Field("NOTE", "M", 10, 0)
        # KOI8-R has no language-driver byte: a .cpg file names it.
        assert table.header["language_driver"] == 0
    assert (tmp_path / "made.cpg").read_text().strip().upper().startswith("KOI8")
    with xdb.open(path, "r+") as table:
        table.append({"NAME": "Пётр", "CITY": "Москва", "ZIP": 10100})
    with pytest.raises(xdb.BadInput):
        xdb.create(tmp_path / "bad.dbf", [("NAME", "X", 5)])
    with pytest.raises(ValueError):
        xdb.create(tmp_path / "bad.dbf", [("NAME", "C", 5)], [("T", "NAME+SOMETHING(1)")])
    with xdb.open(path) as table:
        assert table[1]["NAME"] == "Пётр" and table[1]["CITY"] == "Москва"
        assert [r.recno for r in table.find("CITYZIP", ("Москва", 10100))] == [1]


def test_check_findings_are_structured(people):
    report = xdb.check(people)
    assert report.clean
    assert [f.subject for f in report.findings][:3] == ["header", "length", "memo"]
    assert sorted(f.name for f in report.findings if f.subject == "tag") == ["AMOUNT", "BORN", "LAST", "NAMES"]
    tag = next(f for f in report.findings if f.name == "NAMES")
    assert (tag.outcome, tag.count, tag.tree_good) == ("good", 4, True)

    # Stored bytes that are no date: a value fault of the field, with the
    # first record that holds one; not damage to the structure.
    with xdb.open(people) as table:
        at = table.header["header_length"] + 1 + sum(f.length for f in table.fields[:3])
        record_length = table.header["record_length"]
    data = bytearray(people.read_bytes())
    data[at + record_length:at + record_length + 8] = b"20231345"
    people.write_bytes(bytes(data))
    report = xdb.check(people)
    assert not report.clean and not report.faults
    values = [f for f in report.value_faults if f.subject == "values"]
    assert [(f.name, f.count, f.record) for f in values] == [("BORN", 1, 2)]

    # A table file shorter than its header says: a fault of the length.
    people.write_bytes(bytes(data[:-30]))
    report = xdb.check(people)
    assert [f.subject for f in report.faults] == ["length"]
