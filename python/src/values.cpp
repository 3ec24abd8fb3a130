// Records as Python values: the Record type (a dict of the values by field
// name, with the record number and the deletion mark), each stored value as
// its Python type, and texts decoded by the table's code page.
#include "module.h"

#include <datetime.h>
#include <structmember.h>

#include <algorithm>
#include <cstring>

namespace xdbpy {

namespace {

// ---- Records ------------------------------------------------------------------

// A record: a dict of its values by field name, with its number and its
// deletion mark as attributes.
struct RecordObject {
    PyDictObject dict;
    unsigned int recno;
    char deleted;
};

PyMemberDef record_members[] = {
    {"recno", T_UINT, offsetof(RecordObject, recno), READONLY, "The record number, from 1."},
    {"deleted", T_BOOL, offsetof(RecordObject, deleted), READONLY, "True when the record is marked deleted."},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* empty_tuple = nullptr;

// The entries a new dict holds before it grows (CPython: two thirds of 8).
constexpr size_t DICT_ROOM = 5;

PyObject*
bad_value(TableObject* table, int32_t field, const AccessValue& value)
{
    if (!registry.bad_value) {
        PyErr_SetString(PyExc_RuntimeError, "xdb._xdb is used through the package xdb");
        return nullptr;
    }
    const char* note = acc_note_text(value.note);
    if (value.note == ACCESS_NOTE_MEMO_UNREADABLE && table->access.memo_handle < 0)
        note = "there is no memo file";
    PyObject* raw = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.stored),
                                              static_cast<Py_ssize_t>(value.stored_length));
    if (!raw)
        return nullptr;
    PyObject* result = PyObject_CallFunction(registry.bad_value, "ONs", (*table->names)[field], raw, note);
    return result;
}

PyObject*
plain_bad_value(TableObject* table, int32_t field, const AccessValue& value, const char* note)
{
    if (!registry.bad_value) {
        PyErr_SetString(PyExc_RuntimeError, "xdb._xdb is used through the package xdb");
        return nullptr;
    }
    PyObject* raw = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.stored),
                                              static_cast<Py_ssize_t>(value.stored_length));
    if (!raw)
        return nullptr;
    return PyObject_CallFunction(registry.bad_value, "ONs", (*table->names)[field], raw, note);
}

// An integer's text: an optional "-" and digits only.
bool
integer_text(const char* text)
{
    if (*text == '-')
        ++text;
    if (!*text)
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// The int of an integer's text of at most 18 digits, which a 64-bit
// integer holds, read without the interpreter's parser; nullptr with no
// exception set for any other text.
PyObject*
small_integer(const char* text)
{
    bool negative = *text == '-';
    if (negative)
        ++text;
    int64_t number = 0;
    int digits = 0;
    for (; *text; ++text, ++digits) {
        if (*text < '0' || *text > '9' || digits == 18)
            return nullptr;
        number = number * 10 + (*text - '0');
    }
    if (digits == 0)
        return nullptr;
    return PyLong_FromLongLong(negative ? -number : number);
}

// A str of bytes that are all ASCII, copied straight into the string.
PyObject*
ascii_text(const uint8_t* bytes, size_t length)
{
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (text && length > 0)
        std::memcpy(PyUnicode_1BYTE_DATA(text), bytes, length);
    return text;
}

constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr uint64_t LOW_BITS = 0x0101010101010101ULL;

uint64_t
word_at(const uint8_t* bytes)
{
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// True when no byte is 0x80 or above, eight bytes at a time.
bool
all_ascii(const uint8_t* bytes, size_t length)
{
    uint64_t seen = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8)
        seen |= word_at(bytes + i);
    for (; i < length; ++i)
        seen |= bytes[i];
    return (seen & HIGH_BITS) == 0;
}

// What a text memo's bytes are, as the tool tells them apart: its text is
// the bytes before any trailing zero bytes; it is binary when a zero byte
// is left inside, or when more than one byte in eight is a control byte
// other than tab, line feed, carriage return, form feed and 0x1A.
enum class MemoForm { Ascii, Text, Binary };

MemoForm
memo_form(const uint8_t* bytes, size_t* length)
{
    size_t n = *length;
    while (n > 0 && bytes[n - 1] == 0)
        --n;
    *length = n;
    size_t control = 0;
    bool ascii = true;
    size_t i = 0;
    while (i < n) {
        // Eight bytes of printable ASCII at a time: none with its high bit
        // and, those below 0x80, none below 0x20.
        for (; i + 8 <= n; i += 8) {
            uint64_t word = word_at(bytes + i);
            if (((word | ((word - 0x20 * LOW_BITS) & ~word)) & HIGH_BITS) != 0)
                break;
        }
        // The eight bytes that are not, or the last ones, one by one.
        for (size_t stop = std::min(n, i + 8); i < stop; ++i) {
            uint8_t byte = bytes[i];
            if (byte == 0)
                return MemoForm::Binary;
            if (byte >= 0x80)
                ascii = false;
            else if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f' && byte != 0x1A)
                ++control;
        }
    }
    if (control > n / 8)
        return MemoForm::Binary;
    return ascii ? MemoForm::Ascii : MemoForm::Text;
}

// Decimal(text). A text without an exponent goes through the exact
// context's create_decimal, called as the C function it is where it is one;
// one with an exponent through the constructor, which refuses an exponent
// past the widest range as the context would not. Either takes an argument
// tuple kept from one call to the next (a new tuple a value costs more than
// the rest of an integer's conversion).
PyObject*
make_decimal(const char* text, size_t length)
{
    static PyObject* kept = nullptr;
    PyObject* digits = ascii_text(reinterpret_cast<const uint8_t*>(text), length);
    if (!digits)
        return nullptr;
    // A tuple held elsewhere (by a call still running: a finalizer that the
    // collector ran inside the constructor and that reads a table) is left
    // to its holder.
    if (!kept || Py_REFCNT(kept) != 1) {
        Py_XDECREF(kept);
        kept = PyTuple_New(1);
        if (!kept) {
            Py_DECREF(digits);
            return nullptr;
        }
        PyTuple_SET_ITEM(kept, 0, Py_NewRef(Py_None));
    }
    PyObject* arguments = Py_NewRef(kept);
    PyObject* previous = PyTuple_GET_ITEM(arguments, 0);
    PyTuple_SET_ITEM(arguments, 0, digits);
    Py_DECREF(previous);
    PyObject* number;
    if (std::memchr(text, 'E', length)) {
        auto* type = reinterpret_cast<PyTypeObject*>(registry.decimal);
        number = type->tp_new(type, arguments, nullptr);
    } else if (PyCFunction_Check(registry.exact_decimal) &&
               (PyCFunction_GetFlags(registry.exact_decimal) & ~METH_COEXIST) == METH_VARARGS) {
        number = PyCFunction_GetFunction(registry.exact_decimal)(PyCFunction_GetSelf(registry.exact_decimal),
                                                                 arguments);
    } else {
        number = PyObject_Call(registry.exact_decimal, arguments, nullptr);
    }
    Py_DECREF(arguments);
    return number;
}

PyObject*
number_value(TableObject* table, const AccessField& field, const AccessValue& value)
{
    const char* text = value.decimal ? value.decimal : "0";
    if (field.decimals == 0) {
        if (PyObject* number = small_integer(text))
            return number;
        if (PyErr_Occurred())
            return nullptr;
        if (integer_text(text))
            return PyLong_FromString(text, nullptr, 10);
    }
    if (table->numbers == Numbers::Float)
        return PyFloat_FromDouble(value.number);
    return make_decimal(text, std::strlen(text));
}

PyObject*
value_of(TableObject* table, int32_t position, const AccessValue& value)
{
    if (value.note != ACCESS_NOTE_NONE)
        return bad_value(table, position, value);
    switch (value.kind) {
    case ACCESS_VALUE_TEXT: {
        // Trailing blanks and zero bytes are padding.
        size_t length = value.length;
        while (length > 0 && (value.bytes[length - 1] == ' ' || value.bytes[length - 1] == '\0'))
            --length;
        return decode_text(table, value.bytes, length);
    }
    case ACCESS_VALUE_NUMBER: return number_value(table, (*table->fields)[position], value);
    case ACCESS_VALUE_DATE:
        // Python's dates begin with the year 1; a stored year 0 is kept as
        // its bytes.
        if (value.year < 1)
            return plain_bad_value(table, position, value, "a date before the year 1, which Python cannot hold");
        return PyDate_FromDate(value.year, value.month, value.day);
    case ACCESS_VALUE_LOGICAL: return PyBool_FromLong(value.logical);
    case ACCESS_VALUE_MEMO: {
        size_t length = value.bytes ? value.length : 0;
        if (value.memo_kind == ACCESS_MEMO_TEXT) {
            size_t text_length = length;
            MemoForm form = memo_form(value.bytes, &text_length);
            if (form == MemoForm::Ascii)
                return ascii_text(value.bytes, text_length);
            if (form == MemoForm::Text)
                return decode_text(table, value.bytes, text_length);
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.bytes), static_cast<Py_ssize_t>(length));
    }
    case ACCESS_VALUE_BYTES:
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.bytes),
                                         static_cast<Py_ssize_t>(value.length));
    default: Py_RETURN_NONE;
    }
}

}  // namespace

bool
values_datetime()
{
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// The code points of the bytes of a code page of one byte to a character;
// empty when the code page has characters of several bytes.
std::vector<Py_UCS4>
single_byte_table(const xdbtool::Transcoder& transcoder)
{
    std::vector<Py_UCS4> table;
    if (transcoder.name() == "UTF-8" || transcoder.name() == "raw")
        return table;
    std::optional<xdbtool::CodePage> page = xdbtool::resolve_code_page(transcoder.name());
    if (!page)
        return table;
    // A probe of its own, so that the probes count as no unconvertible
    // bytes of the table.
    xdbtool::Transcoder probe(*page);
    auto code_point = [](const std::string& utf8, size_t* used) -> Py_UCS4 {
        const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
        if (utf8.empty())
            return 0xFFFFFFFF;
        if (s[0] < 0x80) {
            *used = 1;
            return s[0];
        }
        if ((s[0] & 0xE0) == 0xC0 && utf8.size() >= 2) {
            *used = 2;
            return ((s[0] & 0x1F) << 6) | (s[1] & 0x3F);
        }
        if ((s[0] & 0xF0) == 0xE0 && utf8.size() >= 3) {
            *used = 3;
            return ((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        }
        if ((s[0] & 0xF8) == 0xF0 && utf8.size() >= 4) {
            *used = 4;
            return ((s[0] & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
        }
        return 0xFFFFFFFF;
    };
    table.resize(256);
    for (int byte = 0; byte < 256; ++byte) {
        std::string one(1, static_cast<char>(byte));
        std::string utf8 = probe.to_utf8(one);
        size_t used = 0;
        Py_UCS4 c = code_point(utf8, &used);
        if (c == 0xFFFFFFFF || used != utf8.size())
            return {};
        table[byte] = c;
        // A byte that begins a character of two bytes reads differently
        // before another byte than alone.
        if (byte >= 0x80) {
            for (char next : {'A', '\xA1'}) {
                std::string pair = one + next;
                if (probe.to_utf8(pair) != utf8 + probe.to_utf8(std::string(1, next)))
                    return {};
            }
        }
    }
    return table;
}

PyObject*
decode_text(TableObject* table, const uint8_t* bytes, size_t length)
{
    if (all_ascii(bytes, length))
        return ascii_text(bytes, length);
    Py_UCS4 widest = 0;
    const std::vector<Py_UCS4>& map = *table->single_byte;
    if (!map.empty()) {
        for (size_t i = 0; i < length; ++i)
            if (map[bytes[i]] > widest)
                widest = map[bytes[i]];
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(length), widest);
        if (!text)
            return nullptr;
        int kind = PyUnicode_KIND(text);
        void* data = PyUnicode_DATA(text);
        for (size_t i = 0; i < length; ++i) {
            Py_UCS4 c = map[bytes[i]];
            if (c == 0xFFFD)
                ++table->replaced;
            PyUnicode_WRITE(kind, data, static_cast<Py_ssize_t>(i), c);
        }
        return text;
    }
    std::string utf8 = table->transcoder->to_utf8(std::string_view(reinterpret_cast<const char*>(bytes), length));
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

bool
make_record_keys(TableObject* table)
{
    Py_CLEAR(table->record_keys);
    if (table->names->size() <= DICT_ROOM)
        return true;
    table->record_keys = PyDict_New();
    for (size_t i = 0; table->record_keys && i < table->names->size(); ++i)
        if (PyDict_SetItem(table->record_keys, (*table->names)[i], Py_None) < 0)
            Py_CLEAR(table->record_keys);
    return table->record_keys != nullptr;
}

PyObject*
make_record(TableObject* table, const AccessRecord& record)
{
    if (!empty_tuple && !(empty_tuple = PyTuple_New(0)))
        return nullptr;
    PyObject* object = PyDict_Type.tp_new(&RecordType, empty_tuple, nullptr);
    if (!object)
        return nullptr;
    auto* result = reinterpret_cast<RecordObject*>(object);
    // A record of more values than a new dict has room for starts as a copy
    // of the names, so that it does not grow value by value.
    if (table->record_keys && PyDict_Update(object, table->record_keys) < 0) {
        Py_DECREF(object);
        return nullptr;
    }
    result->recno = record.number;
    result->deleted = record.deleted ? 1 : 0;
    int32_t count = std::min<int32_t>(record.field_count, static_cast<int32_t>(table->names->size()));
    for (int32_t i = 0; i < count; ++i) {
        PyObject* value = value_of(table, i, record.values[i]);
        if (!value || PyDict_SetItem(object, (*table->names)[i], value) < 0) {
            Py_XDECREF(value);
            Py_DECREF(object);
            return nullptr;
        }
        Py_DECREF(value);
    }
    return object;
}

PyTypeObject RecordType = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "xdb.Record";
    type.tp_basicsize = sizeof(RecordObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = "A record: its values by field name, with recno and deleted.";
    type.tp_members = record_members;
    return type;
}();

}  // namespace xdbpy
