"""dBASE tables (.dbf) with their memo files (.dbt) and production indexes
(.mdx), read and written in-process, every tag kept true on every write.

    import xdb
    with xdb.open("customers.dbf") as table:
        for record in table:                 # dicts of typed values
            print(record["NAME"], record.recno)
        print(table.find("NAME", "Smith"))   # records by key

Values come as Python types: str (decoded by the table's code page), int
for N fields without decimals, decimal.Decimal for numbers with decimals
(float with numbers="float"), datetime.date, bool, memos as str (bytes for
binary memos), None for a blank number, date, logical or memo. Stored bytes
that are no valid value of their field come as an xdb.BadValue holding the
raw bytes, never as a silent 0 or empty value.
"""

import collections as _collections
import decimal as _decimal
import os as _os
import re as _re
import warnings as _warnings

from . import _xdb

__all__ = [
    "open", "create", "check", "reindex", "Table", "Record", "Field", "Tag", "TagSpec", "BadValue",
    "CheckReport", "Finding", "Error", "DamagedFile", "UnsupportedTable", "LockedFile", "NotFound", "PermissionDenied",
    "ReadOnly", "BadInput", "NoSuchTag", "UnconvertibleWarning", "RoundedWarning", "DuplicateKeyWarning", "status_text",
]

Record = _xdb.Record
status_text = _xdb.status_text

# ---- Errors -------------------------------------------------------------------


class Error(Exception):
    """A failure of the library: `status` is its status code (negative),
    `text` its text, `file` the file it concerns ("" when none)."""

    def __init__(self, status, text, file=""):
        super().__init__(f"{file}: {text}" if file else text)
        self.status = status
        self.text = text
        self.file = file


class DamagedFile(Error):
    """A table, memo file or index file that is damaged, or is no file of
    its kind: its header, lengths or pages are not what the format allows."""


class UnsupportedTable(DamagedFile):
    """A table of a level or version byte that the engine does not read
    (the later level's 48-byte field descriptors, another product's
    version byte)."""


class LockedFile(Error):
    """A file held by another program (open exclusively, or locked)."""


class NotFound(Error, FileNotFoundError):
    """A file that does not exist."""

    def __init__(self, status, text, file=""):
        Error.__init__(self, status, text, file)
        self.errno = 2
        self.filename = file
        self.strerror = text


class PermissionDenied(Error, PermissionError):
    """A file that the system does not let this process open."""


class ReadOnly(Error):
    """A write to a table opened with mode "r"."""


class BadInput(Error, ValueError):
    """A value that its field cannot hold, or a key that its tag cannot take."""


class NoSuchTag(Error, KeyError):
    """A tag name that the table's production index does not have."""

    def __str__(self):
        return Exception.__str__(self)


class UnconvertibleWarning(UserWarning):
    """Bytes of text that the table's code page could not convert were read
    as U+FFFD (told when the table is closed; Table.unconvertible counts them)."""


class RoundedWarning(UserWarning):
    """A number written with more decimals than its field has was rounded."""


class DuplicateKeyWarning(UserWarning):
    """A unique tag holds the key of a written record for another record
    already, so that the written record has no entry there."""


# Statuses by the kind of failure they tell of.
_DAMAGED = {-206, -217, -219, -220, -225, -232, -235, -249, -251, -252, -253, -254, -255, -273}
_LOCKED = {-237, -238, -242, -258, -262}
_NOT_FOUND = {-205, -239}
_BAD_INPUT = {-215, -222, -223, -227, -228, -229, -230, -231, -233, -250, -274}
# The reasons the system gives for refusing a file (acc_open_failure).
_REASON_MISSING, _REASON_PERMISSION, _REASON_READ_ONLY_MEDIUM = 1, 2, 3
_REASON_HELD, _REASON_ELSEWHERE, _REASON_LOCKED = 4, 5, 6


def _make_error(status, text, file, reason, values_given):
    # values_given: the failing call was given values of the caller (a
    # write, a search), which a status of a value that does not fit blames;
    # otherwise (an open, a read, a walk) the same statuses tell of a file.
    if status == -246:
        if reason == _REASON_MISSING:
            return NotFound(status, text, file)
        if reason in (_REASON_PERMISSION, _REASON_READ_ONLY_MEDIUM):
            return PermissionDenied(status, text, file)
        if reason in (_REASON_HELD, _REASON_ELSEWHERE, _REASON_LOCKED):
            return LockedFile(status, text, file)
        return Error(status, text, file)
    if status == -218:
        return UnsupportedTable(status, text, file)
    if status in _DAMAGED:
        return DamagedFile(status, text, file)
    if status in _LOCKED:
        return LockedFile(status, text, file)
    if status in _NOT_FOUND:
        return NotFound(status, text, file)
    if status == -236:
        return ReadOnly(status, text, file)
    if status in _BAD_INPUT:
        return BadInput(status, text, file) if values_given else DamagedFile(status, text, file)
    if status in (-248, -271):
        return NoSuchTag(status, text, file)
    return Error(status, text, file)


# ---- Values ---------------------------------------------------------------------


class BadValue:
    """Stored bytes that are no valid value of their field ("1,50" in an N
    field, "20230230" in a D field, a memo reference past the memo file's
    end): `raw` holds the bytes as they stand, `note` says what is wrong.
    Written back (update with the record as read), the field is kept."""

    __slots__ = ("field", "raw", "note")

    def __init__(self, field, raw, note):
        self.field = field
        self.raw = raw
        self.note = note

    def __eq__(self, other):
        return isinstance(other, BadValue) and (self.field, self.raw, self.note) == (
            other.field, other.raw, other.note)

    def __hash__(self):
        return hash((self.field, self.raw, self.note))

    def __bool__(self):
        return False

    def __repr__(self):
        return f"BadValue({self.field!r}, {self.raw!r}, {self.note!r})"


_xdb._register(_make_error, BadValue, RoundedWarning, DuplicateKeyWarning)

Field = _collections.namedtuple("Field", "name type length decimals")
Field.__doc__ = "A field: name, type letter, length in bytes, decimals (N and F)."
Tag = _collections.namedtuple("Tag", "name expression key_type key_length unique descending filter status")
Tag.__doc__ = ("A tag of the production index: name, key expression, key type ('C', 'N' or 'D'), "
               "key length, unique, descending, filter expression (None without one), and the status of "
               "its open: 0, or why a tolerant open could not open it (its walks and searches fail so).")
TagSpec = _collections.namedtuple("TagSpec", "name expression key_type key_length unique descending",
                                  defaults=(None, None, False, False))
TagSpec.__doc__ = ("A tag of a new table. key_type and key_length may be left out where the "
                   "expression tells them: a field, UPPER(field), or fields, STR(number, n) and "
                   "DTOS(date) joined by +.")

Finding = _collections.namedtuple(
    "Finding", "subject outcome name text status record block count bad depth tree_good")
Finding.__doc__ = ("One finding of a check. subject: header, length, memo, reference, values, "
                   "bad_value, index or tag; outcome: good, fault, value_fault, not_checked or absent.")


class CheckReport:
    """The findings of a check, in the order of the checks."""

    def __init__(self, findings):
        self.findings = [Finding(**f) for f in findings]

    @property
    def faults(self):
        """Findings of damage to the files' structure."""
        return [f for f in self.findings if f.outcome == "fault"]

    @property
    def value_faults(self):
        """Findings of stored values that are not valid for their field."""
        return [f for f in self.findings if f.outcome == "value_fault"]

    @property
    def not_checked(self):
        return [f for f in self.findings if f.outcome == "not_checked"]

    @property
    def clean(self):
        """True when nothing is damaged, no value is invalid, and all was checked."""
        return not (self.faults or self.value_faults or self.not_checked)

    def __iter__(self):
        return iter(self.findings)

    def __len__(self):
        return len(self.findings)

    def __repr__(self):
        return (f"<CheckReport {len(self.findings)} findings, {len(self.faults)} faults, "
                f"{len(self.value_faults)} value faults, {len(self.not_checked)} not checked>")


# ---- Tables ---------------------------------------------------------------------

_MODES = {"r": 1, "shared": 2, "r+": 3}
_DELETED = {False: 0, True: 1, "only": 2}
_SEARCH = {"exact": 1, "prefix": 2, "ge": 3, "le": 4}


def _deleted_code(deleted):
    try:
        return _DELETED[deleted]
    except (KeyError, TypeError):
        raise ValueError(f'deleted must be False, True or "only", not {deleted!r}') from None


class Table:
    """An open table with its memo file and production index. Made by
    xdb.open(); a context manager that closes the files at its end."""

    def __init__(self, path, mode="r", encoding=None, numbers="decimal", tolerate_damage=False, lock_scheme=None):
        if mode not in _MODES:
            raise ValueError(f'mode must be "r", "r+" or "shared", not {mode!r}')
        if lock_scheme is not None and mode == "r+":
            raise ValueError('a lock scheme is for tables opened "r" or "shared" alone')
        self._args = (_os.fspath(path), _MODES[mode], encoding or "", numbers, bool(tolerate_damage),
                      0 if lock_scheme is None else int(lock_scheme))
        self.mode = mode
        self.encoding = encoding
        self._table = _xdb.Table(*self._args)
        self._describe()

    def _describe(self):
        self._code_page = self._table.header()["code_page"]
        self.fields = [Field(*f) for f in self._table.fields()]
        self._names = self._table.names()
        self._tags = None

    # -- description --

    @property
    def path(self):
        """The table file."""
        return self._table.path

    @property
    def field_names(self):
        """The keys of a record: the field names, where a name that an
        earlier field has already (in any case) gets "_2", "_3", ..."""
        return list(self._names)

    @property
    def tags(self):
        """The tags of the production index, in tag-table order."""
        if self._tags is None:
            self._tags = [Tag(*t) for t in self._table.tags()]
        return list(self._tags)

    @property
    def header(self):
        """The header's facts (version, last_update, record_count, lengths,
        language_driver, code_page) and the memo file's (memo_layout,
        memo_block_size, ...), read again from the file."""
        return self._table.header()

    @property
    def unconvertible(self):
        """Bytes of text that the code page could not convert so far: each
        was read as U+FFFD."""
        return self._table.unconvertible

    @property
    def damage(self):
        """What an open with tolerate_damage=True could not open: the status
        of the memo file's open ("memo") and of the index file's ("index"),
        0 where it opened; a tag's own is Tag.status."""
        return self._table.damage()

    def key_count(self, tag):
        """The number of entries in a tag (a walk of every leaf)."""
        return self._table.key_count(self._tag_number(tag))

    def __len__(self):
        """The header's record count: every record, deleted ones included,
        as table[1] to table[len(table)] reach them."""
        return self._table.count()

    def _tag_number(self, tag):
        if isinstance(tag, int):
            return tag
        wanted = str(tag).upper()
        for number, t in enumerate(self.tags):
            if t.name.upper() == wanted:
                return number
        raise NoSuchTag(-271, f"the production index has no tag {tag}", self.path)

    # -- reading --

    def __iter__(self):
        return self._table.records(0, 1)

    def records(self, deleted=False, start=1):
        """The records in record order from `start`: those not marked
        deleted (deleted=False), all (True) or only the deleted ("only")."""
        return self._table.records(_deleted_code(deleted), start)

    def __getitem__(self, recno):
        """Record `recno` (1 to len(table)), deleted or not."""
        if not isinstance(recno, int):
            raise TypeError("records are reached by their number")
        return self._table.read(recno)

    def walk(self, tag, reverse=False, deleted=False):
        """The records in the order of a tag (by name or number), from its
        first key or, reverse=True, from its last."""
        return self._table.walk(self._tag_number(tag), bool(reverse), _deleted_code(deleted))

    def find(self, tag, value, mode="exact", deleted=False):
        """The records whose key in `tag` matches `value`, in tag order.
        The value is typed as the key: str for a text, int/Decimal/float for
        a number, datetime.date for a date; a tuple gives one value for each
        leading part of a key over several fields (LAST+FIRST: ("Smith",
        "Ann")). mode, as `xdb find` has it: "exact" (equal keys), "prefix"
        (keys that begin with the text), "ge" (from the first key at or
        after the value to the end), "le" (from the start to the last key at
        or before the value); on character tags ge and le compare the last
        value as a prefix of its part. A number searched in a part is
        rounded to its field's decimals as a record would store it, with an
        xdb.RoundedWarning when that changes it."""
        if mode not in _SEARCH:
            raise ValueError(f"mode must be one of {', '.join(_SEARCH)}, not {mode!r}")
        values = value if isinstance(value, tuple) else (value,)
        return self._table.find(self._tag_number(tag), values, _SEARCH[mode], _deleted_code(deleted))

    def to_records(self, deleted=False):
        """Every record as a plain dict, in record order."""
        return [dict(r) for r in self.records(deleted)]

    # -- writing --

    def append(self, values=None):
        """Appends a record of `values` (field name to value; fields left
        out are blank) and returns its number. Every tag gets its key."""
        return self._table.append(dict(values or {}))

    def update(self, recno, values):
        """Rewrites the fields named in `values` of record `recno`; the
        others, and fields given as the BadValue read, stay as stored."""
        self._table.update(recno, dict(values))

    def delete(self, recno):
        """Marks record `recno` deleted (its keys stay, as a pack takes them out)."""
        self._table.delete(recno)

    def undelete(self, recno):
        """Recalls a deleted record."""
        self._table.undelete(recno)

    def pack(self):
        """Removes the deleted records, their memos and their keys (mode
        "r+" only). Returns what was done: records_before, records_kept,
        memo_rewritten, tags_rebuilt."""
        result = self._table.pack()
        if not self._table.is_open:
            raise Error(-213, "the table could not be opened again after the pack", self.path)
        self._describe()
        return result

    def _closed_around(self, action):
        # Maintenance by name opens the files itself: an open of this
        # object that would refuse it is closed meanwhile and opened again.
        self.close()
        try:
            return action()
        finally:
            self._table = _xdb.Table(*self._args)
            self._describe()

    def reindex(self, tag=None):
        """Rebuilds one tag (by name) or every tag from the records."""
        return self._closed_around(lambda: reindex(self.path, tag))

    def check(self, strict=True):
        """Checks the table's files; returns a CheckReport."""
        return self._closed_around(lambda: check(self.path, strict))

    def to_sqlite(self, out, replace=False, deleted=False):
        """Writes the table into the SQLite database `out` (made when it is
        not there), as `xdb convert` does: a table of the table's name."""
        return self._closed_around(lambda: to_sqlite(self.path, out, replace, deleted, self.encoding))

    # -- closing --

    def close(self):
        was_open = self._table.is_open
        replaced = self._table.unconvertible
        self._table.close()
        if was_open and replaced:
            _warnings.warn(UnconvertibleWarning(
                f"{self.path}: {replaced} bytes of text could not be converted from code page "
                f"{self._code_page} and were read as U+FFFD"), stacklevel=2)

    @property
    def closed(self):
        return not self._table.is_open

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        if not hasattr(self, "_table"):
            return "<xdb.Table, not open>"
        state = "closed" if self.closed else f"mode {self.mode!r}"
        return f"<xdb.Table {self.path!r}, {state}>"


def open(path, mode="r", encoding=None, numbers="decimal", tolerate_damage=False, lock_scheme=None):
    """Opens a table. mode: "r" read-only (shared with other readers; a scan
    in record order reads up to 128 KiB of records ahead, under one read
    lock over them, so that a change another program makes there meanwhile
    is seen as it was), "r+"
    read-write for this process alone, "shared" read-write under the
    table's locks beside other programs: each record is read under a read
    lock of its own, so that no other program rewrites it (or its memo)
    while it is read; a record another program keeps locked for more than a
    second is read as it stands. lock_scheme (modes "r" and "shared"): the
    byte ranges that stand for the locks, 1 to 9 as the other programs
    writing the table use them (None: scheme 1). With it, mode "r" reads
    nothing ahead: each record is read with its memos under its read lock
    of that scheme, as "shared" reads it, and so beside a writer of the
    scheme no record comes torn or with another record's memo. encoding: a
    code page ("cp850", "1252", "latin1", ...) in place of the one the
    table names. numbers:
    "decimal" (Decimal for numbers with decimals) or "float".
    tolerate_damage (mode "r" only): a memo file, index file or tag that
    cannot be opened does not fail the open, so that the records can be
    read; Table.damage and Tag.status tell what failed, memo values are then
    BadValues and walks of a tag that did not open fail."""
    return Table(path, mode, encoding, numbers, tolerate_damage, lock_scheme)


def check(path, strict=True):
    """Checks a table by name: header, lengths, memo references, stored
    values, each tag's tree and its keys against the records. Returns a
    CheckReport."""
    return CheckReport(_xdb.check(_os.fspath(path), strict=strict))


def reindex(path, tag=None):
    """Rebuilds one tag (by name) or every tag of a table's production index."""
    return _xdb.reindex(_os.fspath(path), tag)


def to_sqlite(tables, out, replace=False, deleted=False, encoding=None):
    """Converts tables (a path or a list of them) into the SQLite database
    `out`, one SQLite table each, as `xdb convert` does."""
    if isinstance(tables, (str, bytes, _os.PathLike)):
        tables = [tables]
    tables = [_os.fspath(t) for t in tables]
    for table in tables:
        if _xdb.find_table(table) is None:
            raise NotFound(-246, "cannot open: no such file (-246)", table)
    _xdb.to_sqlite(tables, _os.fspath(out), replace=replace, deleted=deleted,
                   encoding=encoding or "")


_FIXED_LENGTHS = {"D": 8, "L": 1, "M": 10, "B": 10, "G": 10}


def _field_spec(field):
    if isinstance(field, str):
        match = _re.fullmatch(r"\s*(\w+)\s+([A-Za-z])\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?\s*", field)
        if not match:
            raise ValueError(f'a field is "NAME T(length,decimals)", not {field!r}')
        name, type_, length, decimals = match.groups()
        field = (name, type_, int(length) if length else None, int(decimals) if decimals else 0)
    field = tuple(field)
    name, type_ = field[0], field[1].upper()
    length = field[2] if len(field) > 2 else None
    decimals = field[3] if len(field) > 3 else 0
    if length is None:
        if type_ not in _FIXED_LENGTHS:
            raise ValueError(f"field {name}: a {type_} field needs a length")
        length = _FIXED_LENGTHS[type_]
    return (name, type_, int(length), int(decimals or 0))


def _key_of(expression, fields):
    """The key type and length that an expression of fields gives."""
    by_name = {f[0].upper(): f for f in fields}
    terms = [t.strip() for t in expression.split("+")]
    kinds = []
    for term in terms:
        upper = term.upper().replace(" ", "")
        match = _re.fullmatch(r"(UPPER|LOWER)\((\w+)\)", upper)
        if match:
            upper = match.group(2)
        if upper in by_name:
            f = by_name[upper]
            kinds.append((f[1], f[2]))
            continue
        match = _re.fullmatch(r"STR\((\w+),(\d+)(?:,\d+)?\)", upper)
        if match and match.group(1) in by_name:
            kinds.append(("C", int(match.group(2))))
            continue
        match = _re.fullmatch(r"DTOS\((\w+)\)", upper)
        if match and match.group(1) in by_name:
            kinds.append(("C", 8))
            continue
        return None
    if len(kinds) == 1:
        type_, length = kinds[0]
        if type_ in ("N", "F"):
            return ("N", 12)
        if type_ == "D":
            return ("D", 8)
        if type_ == "C":
            return ("C", length)
        return None
    if all(k[0] == "C" for k in kinds):
        return ("C", sum(k[1] for k in kinds))
    return None


def create(path, fields, tags=(), encoding=None):
    """Creates a table, its memo file when a field is of type M, B or G, and
    its production index when tags are given (every file of these names is
    replaced). fields: ("NAME", "C", 20), ("AMOUNT", "N", 12, 2), ("BORN",
    "D"), Field records or texts "NAME C(20)". tags: TagSpec records or
    tuples (name, expression[, key_type, key_length, unique, descending]).
    encoding: the code page of the table's text (recorded in its header, or
    in a .cpg file beside it when no header byte names it); without one the
    header names none, and the text is read as code page 437."""
    specs = [_field_spec(f) for f in fields]
    tag_specs = []
    for tag in tags:
        tag = TagSpec(*tag) if not isinstance(tag, TagSpec) else tag
        key_type, key_length = tag.key_type, tag.key_length
        if key_type is None or key_length is None:
            inferred = _key_of(tag.expression, specs)
            if inferred is None:
                raise ValueError(f"tag {tag.name}: give key_type and key_length for {tag.expression!r}")
            key_type = key_type or inferred[0]
            key_length = key_length if key_length is not None else inferred[1]
        tag_specs.append((tag.name, tag.expression, key_type, int(key_length), bool(tag.unique),
                          bool(tag.descending)))
    path = _os.fspath(path)
    driver = _xdb.new_code_page(encoding) if encoding else 0
    _xdb.create(path, specs, tag_specs, driver)
    if encoding:
        table_path = path if _os.path.splitext(path)[1] else path + ".dbf"
        _xdb.record_code_page(table_path, encoding)
