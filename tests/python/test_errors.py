"""Errors: each exception of the package's hierarchy from a missing,
damaged, unsupported or locked file, with the library's status and text."""

import os
import subprocess
import sys
import textwrap

import pytest

import xdb
from conftest import CORPUS


def test_a_missing_table_is_not_found(tmp_path):
    missing = tmp_path / "missing.dbf"
    for attempt in (lambda: xdb.open(missing), lambda: xdb.open(missing, "r+"), lambda: xdb.check(missing)):
        with pytest.raises(xdb.NotFound) as caught:
            attempt()
        error = caught.value
        assert isinstance(error, FileNotFoundError) and isinstance(error, xdb.Error)
        assert error.status == -246 and error.file == str(missing)
        assert "no such file" in error.text and str(missing) in str(error)


def test_a_missing_memo_file_is_named(people):
    memo = people.with_suffix(".dbt")
    memo.unlink()
    with pytest.raises(xdb.NotFound) as caught:
        xdb.open(people)
    assert caught.value.file.lower().endswith(".dbt")


DAMAGE = [
    # name, file suffix, offset, bytes, exception
    ("a header length that disagrees with the fields", ".dbf", 8, b"\x21\x00", xdb.DamagedFile),
    ("a record length that disagrees with the fields", ".dbf", 10, b"\x05\x00", xdb.DamagedFile),
    ("a version byte the engine does not read", ".dbf", 0, b"\x30", xdb.UnsupportedTable),
    ("an index file of another page size", ".mdx", 20, b"\x00", xdb.DamagedFile),
]


def test_damaged_files_are_refused_with_a_status(people):
    original = {suffix: people.with_suffix(suffix).read_bytes() for suffix in (".dbf", ".mdx")}
    for name, suffix, offset, patch, error in DAMAGE:
        for s, data in original.items():
            people.with_suffix(s).write_bytes(data)
        target = people.with_suffix(suffix)
        data = bytearray(original[suffix])
        data[offset:offset + len(patch)] = patch
        target.write_bytes(bytes(data))
        with pytest.raises(error) as caught:
            xdb.open(people)
        assert caught.value.status < 0 and caught.value.text, name


def test_a_damaged_tag_page_fails_the_walk_not_the_process(people):
    with xdb.open(people) as table:
        tags = table.tags
    data = bytearray(people.with_suffix(".mdx").read_bytes())
    # Every page after the header and the tag table: garbage.
    for at in range(2048, len(data)):
        data[at] = 0xA5
    people.with_suffix(".mdx").write_bytes(bytes(data))
    failures = 0
    try:
        with xdb.open(people) as table:
            for tag in tags:
                try:
                    list(table.walk(tag.name))
                except xdb.DamagedFile:
                    failures += 1
    except xdb.DamagedFile:
        failures += 1
    assert failures > 0
    assert not xdb.check(people).clean


@pytest.mark.skipif(not CORPUS.is_dir(), reason="the corpus of other programs' files is not there")
@pytest.mark.parametrize("name, error", [
    ("plc-project/CONN/LINKVL.dbf", xdb.DamagedFile),
    ("gem-fixtures/dbase_8c.dbf", xdb.UnsupportedTable),
    ("memo-blocksizes/BDE_TEST_7_1024.dbf", xdb.UnsupportedTable),
])
def test_corpus_files_that_are_no_table_we_read(name, error):
    with pytest.raises(error) as caught:
        xdb.open(CORPUS / name)
    assert caught.value.status in (-218, -219, -220)


HOLDER = textwrap.dedent("""
    import sys, xdb
    table = xdb.open(sys.argv[1], sys.argv[2])
    print("open", flush=True)
    sys.stdin.readline()
    table.close()
""")


@pytest.mark.parametrize("held, wanted", [("r+", "r+"), ("r+", "r"), ("r+", "shared"), ("shared", "r+"),
                                          ("r", "r+")])
def test_a_table_another_process_holds_is_locked(people, held, wanted):
    env = dict(os.environ)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(people), held], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=env, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        with pytest.raises(xdb.LockedFile) as caught:
            xdb.open(people, wanted)
        assert caught.value.status == -246 and "in use" in caught.value.text
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0
    # Once the other process has closed it, the table opens.
    with xdb.open(people, wanted) as table:
        assert len(table) == 4


def test_two_shared_openers_write_beside_each_other(people):
    writer = textwrap.dedent("""
        import sys, xdb
        with xdb.open(sys.argv[1], "shared") as table:
            print(table.append({"LAST": "Other"}), flush=True)
    """)
    with xdb.open(people, "shared") as table:
        result = subprocess.run([sys.executable, "-c", writer, str(people)], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "5"
        assert len(table) == 5 and table[5]["LAST"] == "Other"
        assert table.append({"LAST": "Mine"}) == 6
    assert xdb.check(people).clean


def test_a_lock_scheme_is_for_shared_and_read_only_opens(people):
    with xdb.open(people, "shared", lock_scheme=5) as table:
        assert table.append({"LAST": "Five"}) == 5
        assert table[5]["LAST"] == "Five"
    for scheme in (1, 2, 5, 9):
        with xdb.open(people, "r", lock_scheme=scheme) as table:
            assert [r["LAST"] for r in table] == ["Müller", "Smith", "Smith", "Adams", "Five"]
            assert table[3]["NOTE"] == "x" * 700
    for mode, scheme in [("r+", 1), ("r+", 5), ("shared", 10), ("shared", -1), ("r", 10), ("r", -1)]:
        with pytest.raises(ValueError):
            xdb.open(people, mode, lock_scheme=scheme)
    assert xdb.check(people).clean


def test_a_read_only_scan_under_the_writers_scheme_waits_for_the_record_it_holds(people):
    # Another program locks record 2's range of scheme 5 (the byte
    # 1,000,000,002), writes LAST, pauses, writes FIRST and lets it go: the
    # scan waits for it and reads the record whole.
    writer = textwrap.dedent("""
        import fcntl, os, sys, time
        fd = os.open(sys.argv[1], os.O_RDWR)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1000000002, os.SEEK_SET)
        head = os.pread(fd, 12, 0)
        record = int.from_bytes(head[8:10], "little") + int.from_bytes(head[10:12], "little")
        os.pwrite(fd, b"Torn        ", record + 1)
        print("locked", flush=True)
        time.sleep(0.4)
        os.pwrite(fd, b"Whole   ", record + 13)
        fcntl.lockf(fd, fcntl.LOCK_UN, 1, 1000000002, os.SEEK_SET)
    """)
    other = subprocess.Popen([sys.executable, "-c", writer, str(people)], stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline().strip() == "locked"
        with xdb.open(people, "r", lock_scheme=5) as table:
            rows = [(r["LAST"], r["FIRST"]) for r in table]
    finally:
        assert other.wait(timeout=60) == 0
    assert rows[1] == ("Torn", "Whole"), rows


def test_the_library_text_of_a_status():
    assert "(-206)" in xdb.status_text(-206)


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser is refused no file")
def test_a_file_without_permission_is_refused(people):
    os.chmod(people, 0)
    try:
        with pytest.raises(xdb.PermissionDenied) as caught:
            xdb.open(people)
        assert isinstance(caught.value, PermissionError) and caught.value.status == -246
    finally:
        os.chmod(people, 0o644)


def test_damaged_bytes_anywhere_give_errors_never_a_crash(people, tmp_path):
    """Bytes of the table, memo and index files changed at random places
    (seeded): every open, read, walk and search either works or raises an
    xdb.Error."""
    import itertools
    import random
    originals = {s: people.with_suffix(s).read_bytes() for s in (".dbf", ".dbt", ".mdx")}
    rng = random.Random(19)
    outcomes = {"read": 0, "refused": 0}
    for attempt in range(150):
        for suffix, data in originals.items():
            people.with_suffix(suffix).write_bytes(data)
        suffix = rng.choice(list(originals))
        data = bytearray(originals[suffix])
        for _ in range(rng.randint(1, 8)):
            at = rng.randrange(len(data))
            data[at] = rng.choice([0, 0xFF, 0x20, 0x0D, rng.randrange(256)])
        people.with_suffix(suffix).write_bytes(bytes(data))
        try:
            with xdb.open(people) as table:
                count = len(list(table.records(deleted=True)))
                for tag in table.tags:
                    # A tag has one entry a record at most: a walk of more
                    # goes round in a damaged tree, and must be ended.
                    for reverse in (False, True):
                        walked = list(itertools.islice(table.walk(tag.name, reverse), 10 * count + 10))
                        assert len(walked) <= count, (attempt, tag.name)
                table.find("NAMES", "Smith")
                table.find("AMOUNT", 3, mode="ge")
            outcomes["read"] += 1
        except xdb.Error as error:
            assert error.status < 0, (attempt, error)
            outcomes["refused"] += 1
    assert outcomes["read"] and outcomes["refused"]


def test_a_tolerant_open_reads_the_records_past_a_damaged_index_or_memo_file(people):
    with xdb.open(people) as table:
        records = list(table)
        tag_number = {t.name: n for n, t in enumerate(table.tags)}["NAMES"]
    # The header page of tag NAMES: garbage.
    data = bytearray(people.with_suffix(".mdx").read_bytes())
    entry = 544 + 32 * tag_number
    header_page = int.from_bytes(data[entry:entry + 4], "little") * 512
    data[header_page:header_page + 24] = b"\xee" * 24
    people.with_suffix(".mdx").write_bytes(bytes(data))
    with pytest.raises(xdb.DamagedFile):
        xdb.open(people)
    with pytest.raises(ValueError):
        xdb.open(people, "r+", tolerate_damage=True)
    with xdb.open(people, tolerate_damage=True) as table:
        assert list(table) == records
        tags = {t.name: t for t in table.tags}
        assert tags["NAMES"].status < 0 and tags["LAST"].status == 0
        with pytest.raises(xdb.DamagedFile):
            list(table.walk("NAMES"))
        assert sorted(r.recno for r in table.walk("LAST")) == [1, 2, 3, 4]
        assert table.damage == {"memo": 0, "index": 0}
    # A tag header whose key expression cannot be read cannot be rebuilt.
    with pytest.raises(xdb.DamagedFile):
        xdb.reindex(people)

    people.with_suffix(".dbt").unlink()
    with xdb.open(people, tolerate_damage=True) as table:
        assert table.damage["memo"] == -246
        first = table[1]
        assert isinstance(first["NOTE"], xdb.BadValue) and first["LAST"] == "Müller"
        assert table[2]["NOTE"] is None  # no memo: nothing to read
