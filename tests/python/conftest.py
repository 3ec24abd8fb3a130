"""Shared helpers of the Python package's tests: the corpus of files that
other programs wrote, the command-line tool of the same build, and tables
made in a temporary folder."""

import json
import os
import pathlib
import shutil
import subprocess
from decimal import Decimal

import pytest

import xdb

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = pathlib.Path(os.environ.get("XDB_SOURCE_DIR", HERE.parent.parent))
CORPUS = pathlib.Path(os.environ.get("XDB_CORPUS_DIR", SOURCE_DIR.parent / "shared" / "corpus"))
TOOL = pathlib.Path(os.environ.get("XDB_TOOL", SOURCE_DIR / "build" / "xdb"))


def corpus_tables():
    """Every table file of the corpus (any case of .dbf)."""
    if not CORPUS.is_dir():
        return []
    return sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.suffix.lower() == ".dbf")


def tool(*args, check=True):
    """Runs the command-line tool; returns the finished process."""
    if not TOOL.is_file():
        pytest.skip(f"the command-line tool is not at {TOOL}")
    result = subprocess.run([str(TOOL), *map(str, args)], capture_output=True)
    if check and result.returncode != 0:
        raise AssertionError(f"xdb {' '.join(map(str, args))}: exit {result.returncode}\n"
                             f"{result.stderr.decode(errors='replace')}")
    return result


def tool_json(path, *options):
    """The tool's JSON dump of a table, numbers as Decimal."""
    result = tool("dump", "--format", "json", "--no-progress", *options, path, check=False)
    return result.returncode, json.loads(result.stdout or b"null", parse_float=Decimal)


def tool_check_clean(path):
    """Asserts that the tool's check finds nothing wrong."""
    result = tool("check", "--no-progress", path, check=False)
    assert result.returncode == 0, result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")


def copy_table(source, folder):
    """Copies a table with its memo and index files (any case) into folder."""
    source = pathlib.Path(source)
    stem = source.stem.lower()
    for companion in source.parent.iterdir():
        if companion.stem.lower() == stem and companion.suffix.lower() in (".dbf", ".dbt", ".mdx", ".cpg"):
            shutil.copy(companion, folder / companion.name)
    return folder / source.name


@pytest.fixture
def people(tmp_path):
    """A table of five fields with a memo and tags on NAME, LAST+FIRST,
    AMOUNT and BORN, holding four records."""
    import datetime
    path = tmp_path / "people.dbf"
    xdb.create(path, [("LAST", "C", 12), ("FIRST", "C", 8), ("AMOUNT", "N", 10, 2), ("BORN", "D"),
                      ("OK", "L"), ("NOTE", "M")],
               [("NAMES", "LAST+FIRST"), ("LAST", "UPPER(LAST)"), ("AMOUNT", "AMOUNT"), ("BORN", "BORN")],
               encoding="cp1252")
    rows = [
        {"LAST": "Müller", "FIRST": "Ann", "AMOUNT": Decimal("12.50"), "BORN": datetime.date(1970, 1, 2),
         "OK": True, "NOTE": "first\r\nnote"},
        {"LAST": "Smith", "FIRST": "Bob", "AMOUNT": 3, "BORN": datetime.date(1999, 12, 31), "OK": False,
         "NOTE": None},
        {"LAST": "Smith", "FIRST": "Al", "AMOUNT": Decimal("-7.25"), "BORN": None, "OK": None, "NOTE": "x" * 700},
        {"LAST": "Adams", "FIRST": "Zoe", "AMOUNT": None, "BORN": datetime.date(2024, 2, 29), "OK": True},
    ]
    with xdb.open(path, "r+") as table:
        for row in rows:
            table.append(row)
    return path
