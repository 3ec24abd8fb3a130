"""Typed values: stored bytes read as Python values (a table of cases),
invalid bytes as BadValue with the raw bytes, and Python values written as
the bytes the format stores."""

import datetime
import warnings
from decimal import Decimal

import pytest

import xdb

FIELDS = [("TEXT", "C", 5), ("MONEY", "N", 10, 2), ("BIG", "N", 20, 0), ("RATIO", "F", 20, 18), ("DAY", "D"),
          ("FLAG", "L")]


def stored_offsets(table):
    """Each field's offset in the record, from the deletion flag."""
    offsets, at = {}, 1
    for field in table.fields:
        offsets[field.name] = (at, field.length)
        at += field.length
    return offsets


def make_table(folder, encoding="cp1252"):
    path = folder / "values.dbf"
    xdb.create(path, FIELDS, encoding=encoding)
    with xdb.open(path, "r+") as table:
        table.append({})
    return path


def put_stored(path, field, raw):
    """Writes raw bytes into a field of record 1, past the library."""
    with xdb.open(path) as table:
        header_length = table.header["header_length"]
        offset, length = stored_offsets(table)[field]
    assert len(raw) == length
    with open(path, "r+b") as f:
        f.seek(header_length + offset)
        f.write(raw)


def stored_bytes(path, field):
    with xdb.open(path) as table:
        header_length = table.header["header_length"]
        offset, length = stored_offsets(table)[field]
    with open(path, "rb") as f:
        f.seek(header_length + offset)
        return f.read(length)


BAD = object()  # the value is a BadValue of exactly the stored bytes

READ_CASES = [
    ("two decimals", "MONEY", b"   1234.50", Decimal("1234.50")),
    ("a negative cent", "MONEY", b"     -0.01", Decimal("-0.01")),
    ("a point that starts the number", "MONEY", b"       .50", Decimal("0.50")),
    ("a point that ends the number", "MONEY", b"       12.", Decimal("12")),
    ("a negative zero with decimals", "MONEY", b"     -0.00", Decimal("-0.00")),
    ("an exponent", "RATIO", b"            1.5E+300", Decimal("1.5E+300")),
    ("a negative exponent", "RATIO", b"             -25E-12", Decimal("-25E-12")),
    ("a blank number", "MONEY", b"          ", None),
    ("a decimal comma", "MONEY", b"      1,50", BAD),
    ("stars of an overflow", "MONEY", b"**********", BAD),
    ("twenty digits kept", "BIG", b"12345678901234567890", 12345678901234567890),
    ("a negative integer", "BIG", b"                 -42", -42),
    ("eighteen digits", "BIG", b"  999999999999999999", 999999999999999999),
    ("nineteen digits", "BIG", b" 1000000000000000000", 1000000000000000000),
    ("a negative nineteen digits", "BIG", b"-9223372036854775809", -9223372036854775809),
    ("leading zeros of a negative integer", "BIG", b"-0000000000000000007", -7),
    ("a negative zero", "BIG", b"                  -0", 0),
    ("a point where the field has no decimals", "BIG", b"                 4.5", Decimal("4.5")),
    ("eighteen decimals kept", "RATIO", b"1.234567890123456789", Decimal("1.234567890123456789")),
    ("the first day", "DAY", b"00010101", datetime.date(1, 1, 1)),
    ("the last day", "DAY", b"99991231", datetime.date(9999, 12, 31)),
    ("a leap day", "DAY", b"20240229", datetime.date(2024, 2, 29)),
    ("a leap day of a year without one", "DAY", b"20230229", BAD),
    ("the 100-year rule", "DAY", b"19000229", BAD),
    ("the 400-year rule", "DAY", b"20000229", datetime.date(2000, 2, 29)),
    ("month 13", "DAY", b"20201345", BAD),
    ("letters in a date", "DAY", b"2023ab01", BAD),
    ("the year 0", "DAY", b"00001231", BAD),
    ("a blank date", "DAY", b"        ", None),
    ("T", "FLAG", b"T", True), ("t", "FLAG", b"t", True), ("Y", "FLAG", b"Y", True), ("y", "FLAG", b"y", True),
    ("F", "FLAG", b"F", False), ("f", "FLAG", b"f", False), ("N", "FLAG", b"N", False), ("n", "FLAG", b"n", False),
    ("an unknown logical", "FLAG", b"?", None),
    ("a blank logical", "FLAG", b" ", None),
    ("a letter that is no logical", "FLAG", b"x", BAD),
    ("trailing blanks and zero bytes", "TEXT", b"ab\0\0 ", "ab"),
    ("leading and inner blanks kept", "TEXT", b" a b ", " a b"),
    ("a zero byte inside kept", "TEXT", b"a\0b  ", "a\0b"),
    ("the code page's letters", "TEXT", b"\xfc\x80   ", "ü€"),
]


def test_stored_bytes_read_as_typed_values(tmp_path):
    path = make_table(tmp_path)
    for name, field, raw, expected in READ_CASES:
        with pytest.MonkeyPatch.context():
            put_stored(path, field, raw)
            with xdb.open(path) as table:
                value = table[1][field]
                scanned = next(iter(table))[field]
            assert repr(scanned) == repr(value), f"{name}: the scan reads {scanned!r}, the read by number {value!r}"
            message = f"{name}: {raw!r} read as {value!r}"
            if expected is BAD:
                assert isinstance(value, xdb.BadValue), message
                assert value.raw == raw and value.field == field and value.note, message
                assert not value, message
            else:
                assert type(value) is type(expected) and value == expected, message
                if isinstance(expected, Decimal):
                    assert str(value) == str(expected), message


MEMO_CASES = [
    # name, stored memo, value read: str for text, bytes for a binary memo
    ("text with line ends and tabs", b"a note\r\n\tend", "a note\r\n\tend"),
    ("trailing zero bytes are padding", b"text\0\0\0", "text"),
    ("a zero byte inside", b"ab\0cd", b"ab\0cd"),
    ("a zero byte after eight letters", b"abcdefgh\0ij", b"abcdefgh\0ij"),
    ("one control byte in eight", b"\x01abcdefg", "\x01abcdefg"),
    ("two control bytes in nine", b"\x01\x02abcdefg", b"\x01\x02abcdefg"),
    ("control bytes after sixteen letters", b"abcdefghijklmnop\x01\x02\x03", b"abcdefghijklmnop\x01\x02\x03"),
    ("0x1A, form feeds and DEL are text", b"\x1a\x0c\x7fabcdefghijklm", "\x1a\x0c\x7fabcdefghijklm"),
    ("a code-page letter after eight letters", b"abcdefgh\xfcijklmnop\x80", "abcdefghüijklmnop€"),
    ("only zero bytes", b"\0\0", ""),
]


def test_memo_text_or_binary(tmp_path):
    path = tmp_path / "memos.dbf"
    xdb.create(path, [("NOTE", "M")], encoding="cp1252")
    with xdb.open(path, "r+") as table:
        for _, stored, _ in MEMO_CASES:
            table.append({"NOTE": stored})
    with xdb.open(path) as table:
        read = [record["NOTE"] for record in table]
    for (name, stored, expected), value in zip(MEMO_CASES, read):
        assert type(value) is type(expected) and value == expected, f"{name}: {stored!r} read as {value!r}"


def test_numbers_float_gives_floats_for_decimals_only(tmp_path):
    path = make_table(tmp_path)
    put_stored(path, "MONEY", b"   1234.50")
    put_stored(path, "BIG", b"                 -42")
    with xdb.open(path, numbers="float") as table:
        record = table[1]
    assert type(record["MONEY"]) is float and record["MONEY"] == 1234.5
    assert type(record["BIG"]) is int and record["BIG"] == -42
    with pytest.raises(ValueError):
        xdb.open(path, numbers="double")


WRITE_CASES = [
    # name, field, value, stored bytes, warning
    ("a Decimal", "MONEY", Decimal("12.5"), b"     12.50", None),
    ("an int", "MONEY", -3, b"     -3.00", None),
    ("a float", "MONEY", 0.1, b"      0.10", None),
    ("a number's text", "MONEY", "7.25", b"      7.25", None),
    ("rounded half away from zero", "MONEY", Decimal("-1.005"), b"     -1.01", xdb.RoundedWarning),
    ("zero without a sign", "MONEY", Decimal("-0.001"), b"      0.00", xdb.RoundedWarning),
    ("None blanks a number", "MONEY", None, b"          ", None),
    ("twenty digits", "BIG", 12345678901234567890, b"12345678901234567890", None),
    ("an exponent", "BIG", Decimal("1E+3"), b"                1000", None),
    ("a date", "DAY", datetime.date(2024, 2, 29), b"20240229", None),
    ("the first day", "DAY", datetime.date(1, 1, 1), b"00010101", None),
    ("None blanks a date", "DAY", None, b"        ", None),
    ("True", "FLAG", True, b"T", None),
    ("False", "FLAG", False, b"F", None),
    ("None blanks a logical", "FLAG", None, b" ", None),
    ("a text padded with blanks", "TEXT", "ab", b"ab   ", None),
    ("a text in the code page", "TEXT", "ü€", b"\xfc\x80   ", None),
    ("bytes as they are", "TEXT", b"\x01\x02", b"\x01\x02   ", None),
]


def test_python_values_written_as_stored_bytes(tmp_path):
    path = make_table(tmp_path)
    for name, field, value, raw, warning in WRITE_CASES:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with xdb.open(path, "r+") as table:
                table.update(1, {field: value})
        assert stored_bytes(path, field) == raw, name
        assert [w.category for w in caught] == ([warning] if warning else []), name


REFUSED_CASES = [
    # name, field, value, exception
    ("a text longer than its field", "TEXT", "abcdef", xdb.BadInput),
    ("a character the code page lacks", "TEXT", "Ω", xdb.BadInput),
    ("a number wider than its field", "MONEY", 12345678901, xdb.BadInput),
    ("a text that is no number", "MONEY", "12a", xdb.BadInput),
    ("not a number", "MONEY", float("nan"), xdb.BadInput),
    ("a bool for a number", "MONEY", True, TypeError),
    ("a text for a date", "DAY", "2024-02-29", TypeError),
    ("a datetime, whose time a date cannot hold", "DAY", datetime.datetime(2024, 2, 29, 12, 30), TypeError),
    ("a number for a logical", "FLAG", 1, TypeError),
    ("a date for a text", "TEXT", datetime.date(2024, 1, 1), TypeError),
    ("a field the table lacks", "NOSUCH", 1, KeyError),
]


def test_values_a_field_cannot_hold_are_refused_and_change_nothing(tmp_path):
    path = make_table(tmp_path)
    with xdb.open(path, "r+") as table:
        table.update(1, {"TEXT": "keep", "MONEY": 1})
    before = path.read_bytes()
    for name, field, value, error in REFUSED_CASES:
        with xdb.open(path, "r+") as table:
            with pytest.raises(error):
                # The valid value beside it is not written either.
                table.update(1, {"FLAG": True, field: value})
        assert path.read_bytes() == before, name


def test_a_bad_value_written_back_keeps_the_stored_bytes(tmp_path):
    path = make_table(tmp_path)
    put_stored(path, "DAY", b"20230229")
    with xdb.open(path, "r+") as table:
        record = table[1]
        assert isinstance(record["DAY"], xdb.BadValue)
        record["TEXT"] = "new"
        table.update(1, record)
    assert stored_bytes(path, "DAY") == b"20230229"
    assert stored_bytes(path, "TEXT") == b"new  "


@pytest.mark.parametrize("encoding, raw, text", [
    ("cp1252", b"a\x81b  ", "a\ufffdb"),        # a byte that 1252 does not define
    ("utf-8", b"a\xffb  ", "a\ufffdb"),         # no UTF-8
    ("cp932", b"\x82\xa0\x82  ", "\u3042\ufffd"),  # a lead byte without its second byte
])
def test_bytes_the_code_page_cannot_convert_are_counted_and_told(tmp_path, encoding, raw, text):
    path = make_table(tmp_path)
    put_stored(path, "TEXT", raw)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with xdb.open(path, encoding=encoding) as table:
            assert table[1]["TEXT"] == text
            assert table.unconvertible == 1
            assert table.header["code_page_origin"].startswith("from --encoding")
    assert [w.category for w in caught] == [xdb.UnconvertibleWarning]
