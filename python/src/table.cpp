// xdb._xdb.Table: a table open through the access layer, its description,
// and its records as Python values, by number, in record order, in the
// order of a tag and by key.
#include "module.h"

#include <datetime.h>
#include <structmember.h>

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

// Decimal(text): the constructor called directly with an argument tuple
// kept for the purpose, which no call holds on to.
PyObject*
make_decimal(const char* text, size_t length)
{
    static PyObject* arguments = nullptr;
    PyObject* digits = ascii_text(reinterpret_cast<const uint8_t*>(text), length);
    if (!digits)
        return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(registry.decimal);
    if (!arguments || Py_REFCNT(arguments) != 1) {
        Py_XDECREF(arguments);
        arguments = PyTuple_New(1);
        if (!arguments) {
            Py_DECREF(digits);
            return nullptr;
        }
        PyTuple_SET_ITEM(arguments, 0, Py_NewRef(Py_None));
    }
    PyObject* previous = PyTuple_GET_ITEM(arguments, 0);
    PyTuple_SET_ITEM(arguments, 0, digits);
    Py_DECREF(previous);
    PyObject* number = type->tp_new(type, arguments, nullptr);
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
table_new(PyTypeObject* type, PyObject*, PyObject*)
{
    auto* self = reinterpret_cast<TableObject*>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    std::memset(&self->access, 0, sizeof self->access);
    self->open = false;
    self->path = new std::string;
    self->transcoder = nullptr;
    self->single_byte = new std::vector<Py_UCS4>;
    self->replaced = 0;
    self->origin = new std::string;
    self->names = new std::vector<PyObject*>;
    self->record_keys = nullptr;
    self->fields = new std::vector<AccessField>;
    self->numbers = Numbers::Decimal;
    std::memset(&self->record, 0, sizeof self->record);
    return reinterpret_cast<PyObject*>(self);
}

int32_t
close_table(TableObject* self)
{
    if (!self->open)
        return 0;
    self->open = false;
    acc_record_free(&self->record);
    Status status = acc_close(&self->access);
    delete self->transcoder;
    self->transcoder = nullptr;
    return status;
}

void
table_dealloc(PyObject* object)
{
    auto* self = reinterpret_cast<TableObject*>(object);
    (void)close_table(self);
    for (PyObject* name : *self->names)
        Py_DECREF(name);
    delete self->names;
    Py_CLEAR(self->record_keys);
    delete self->fields;
    delete self->single_byte;
    delete self->origin;
    delete self->path;
    Py_TYPE(object)->tp_free(object);
}

// Table(path, mode, encoding, numbers): mode 1 read-only, 2 shared, 3
// exclusive (AccessMode); encoding "" for the table's own code page.
int
table_init(PyObject* object, PyObject* args, PyObject* kwargs)
{
    auto* self = reinterpret_cast<TableObject*>(object);
    static const char* keywords[] = {"path", "mode", "encoding", "numbers", "tolerate_damage", nullptr};
    const char* path = nullptr;
    int mode = ACCESS_READ_ONLY;
    const char* encoding = "";
    const char* numbers = "decimal";
    int tolerate = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|issp", const_cast<char**>(keywords), &path, &mode, &encoding,
                                     &numbers, &tolerate))
        return -1;
    if (tolerate && mode != ACCESS_READ_ONLY) {
        PyErr_SetString(PyExc_ValueError, "tolerate_damage is for tables opened to read (mode \"r\") alone");
        return -1;
    }
    if (self->open) {
        PyErr_SetString(PyExc_RuntimeError, "the table is open already");
        return -1;
    }
    if (std::strcmp(numbers, "decimal") == 0) {
        self->numbers = Numbers::Decimal;
    } else if (std::strcmp(numbers, "float") == 0) {
        self->numbers = Numbers::Float;
    } else {
        PyErr_Format(PyExc_ValueError, "numbers must be \"decimal\" or \"float\", not \"%s\"", numbers);
        return -1;
    }
    if (mode != ACCESS_READ_ONLY && mode != ACCESS_SHARED && mode != ACCESS_EXCLUSIVE) {
        PyErr_Format(PyExc_ValueError, "unknown mode %d", mode);
        return -1;
    }
    if (*encoding && !xdbtool::resolve_code_page(encoding)) {
        std::string problem = xdbtool::encoding_problem(encoding);
        PyErr_Format(PyExc_ValueError, "encoding \"%s\": %s", encoding, problem.c_str());
        return -1;
    }
    std::optional<std::string> found = xdbtool::find_table(path);
    *self->path = found.value_or(path);
    Status status;
    status = acc_open(&self->access, self->path->c_str(),
                      mode | ACCESS_INDEX_BESIDE | (tolerate ? ACCESS_TOLERATE_DAMAGE : 0), ACCESS_DEFAULT_SCHEME);
    if (status < 0) {
        raise_status(status, *self->path);
        return -1;
    }
    self->open = true;
    AccessHeader header{};
    status = acc_header(&self->access, &header);
    if (status < 0) {
        (void)close_table(self);
        raise_status(status, *self->path);
        return -1;
    }
    try {
        std::unique_ptr<xdbtool::Transcoder> chosen =
            xdbtool::table_transcoder(*self->path, header.language_driver, encoding);
        *self->origin = chosen->origin();
        // The tool's transcoder names its table on standard error when it
        // goes; the package counts what it could not convert itself
        // (Table.unconvertible) and warns through Python's warnings, so it
        // converts with one of the same code page that names no table.
        std::optional<xdbtool::CodePage> page = xdbtool::resolve_code_page(chosen->name());
        if (page)
            chosen = std::make_unique<xdbtool::Transcoder>(*page);
        self->transcoder = chosen.release();
        *self->single_byte = single_byte_table(*self->transcoder);
    } catch (const xdbtool::Failure& failure) {
        (void)close_table(self);
        PyErr_SetString(PyExc_ValueError, failure.message.c_str());
        return -1;
    }
    self->fields->clear();
    for (PyObject* name : *self->names)
        Py_DECREF(name);
    self->names->clear();
    Py_CLEAR(self->record_keys);
    std::vector<xdbtool::Field> described;
    for (int32_t i = 0; i < header.field_count; ++i) {
        AccessField field{};
        status = acc_field(&self->access, i, &field);
        if (status < 0) {
            (void)close_table(self);
            raise_status(status, *self->path);
            return -1;
        }
        self->fields->push_back(field);
        described.push_back(xdbtool::Field{field.name, field.type, field.length, field.decimals});
    }
    // The keys of a record: the field names as the tool's output shows
    // them, a name that an earlier field has already (in any case) with
    // "_2", "_3", ... so that no value hides another. Field names are ASCII
    // by the format's rules; a name of other bytes is read as Latin-1.
    for (const std::string& unique : xdbtool::unique_field_names(described)) {
        PyObject* name = PyUnicode_DecodeLatin1(unique.data(), static_cast<Py_ssize_t>(unique.size()), nullptr);
        if (!name) {
            (void)close_table(self);
            return -1;
        }
        PyUnicode_InternInPlace(&name);
        self->names->push_back(name);
    }
    if (self->names->size() > DICT_ROOM) {
        self->record_keys = PyDict_New();
        for (size_t i = 0; self->record_keys && i < self->names->size(); ++i)
            if (PyDict_SetItem(self->record_keys, (*self->names)[i], Py_None) < 0)
                Py_CLEAR(self->record_keys);
        if (!self->record_keys) {
            (void)close_table(self);
            return -1;
        }
    }
    return 0;
}

}  // namespace

bool
table_datetime()
{
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

bool
table_ready(TableObject* table)
{
    if (table->open)
        return true;
    PyErr_SetString(PyExc_ValueError, "the table is closed");
    return false;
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

namespace {

// ---- Iterators ------------------------------------------------------------------

enum class Walk { Records, Tag, Search };

// Which records an iteration delivers.
enum Deleted { LIVE = 0, ALL = 1, ONLY = 2 };

struct RecordIterator {
    PyObject_HEAD
    TableObject* table;
    Walk walk;
    int deleted;
    uint32_t next;              // Records: the next record number
    uint32_t end;               // Records: the last record number
    int32_t tag;
    int32_t step;               // Tag, Search: the next step
    int32_t later_step;         // the step after the first
    AccessSearchKey* key;       // Search
    // Tag, Search: entries stepped over so far. A tag holds at most one
    // entry for each record, so a walk of more entries than the table has
    // records goes round in a damaged tree, and is ended.
    uint32_t steps;
    uint32_t records;
    bool done;
    AccessRecord record;        // Tag, Search
    AccessRecordRoom room;      // Records: one record's buffers, kept
};

bool
wanted(int deleted, const AccessRecord& record)
{
    if (deleted == ALL)
        return true;
    return (deleted == ONLY) == record.deleted;
}

void
iterator_dealloc(PyObject* object)
{
    auto* self = reinterpret_cast<RecordIterator*>(object);
    acc_record_free(&self->record);
    acc_room_free(&self->room);
    delete self->key;
    Py_XDECREF(self->table);
    Py_TYPE(object)->tp_free(object);
}

PyObject*
iterator_next(PyObject* object)
{
    auto* self = reinterpret_cast<RecordIterator*>(object);
    TableObject* table = self->table;
    if (self->done)
        return nullptr;
    if (!table_ready(table))
        return nullptr;
    for (;;) {
        Status status;
        if (self->walk == Walk::Records) {
            if (self->next > self->end) {
                self->done = true;
                return nullptr;
            }
            status = acc_read_kept(&table->access, self->next, &self->room);
            if (status == XDB_E_REPOSITION) {
                // Records taken away by another opener (a pack) end the walk.
                self->done = true;
                return nullptr;
            }
            ++self->next;
        } else {
            if (self->walk == Walk::Tag)
                status = acc_walk(&table->access, self->tag, self->step, &self->record);
            else if (self->step == 0)
                status = acc_search_find(&table->access, self->key, &self->record);
            else
                status = acc_search_step(&table->access, self->key, self->step, &self->record);
            self->step = self->later_step;
            if (status == XDB_W_NO_MORE_KEYS || status == XDB_W_FILE_EMPTY || status == XDB_W_KEY_NOT_FOUND) {
                self->done = true;
                return nullptr;
            }
            if (status >= 0 && ++self->steps > self->records) {
                // Another opener may have appended meanwhile.
                AccessHeader header{};
                Status counted = acc_header(&table->access, &header);
                if (counted < 0) {
                    self->done = true;
                    return raise_status(counted, *table->path);
                }
                self->records = header.record_count;
                if (self->steps > self->records) {
                    self->done = true;
                    return raise_text(XDB_E_CORRUPTED, *table->path,
                                      "the tag's walk meets more entries than the table has records: its tree is "
                                      "damaged (check names the fault, reindex repairs it) (-206)",
                                      Blame::File);
                }
            }
        }
        if (status < 0) {
            self->done = true;
            return raise_status(status, *table->path);
        }
        const AccessRecord& record = self->walk == Walk::Records ? self->room.record : self->record;
        if (wanted(self->deleted, record))
            return make_record(table, record);
    }
}

RecordIterator*
new_iterator(TableObject* table, Walk walk, int deleted)
{
    auto* self = PyObject_New(RecordIterator, &RecordIteratorType);
    if (!self)
        return nullptr;
    Py_INCREF(table);
    self->table = table;
    self->walk = walk;
    self->deleted = deleted;
    self->next = 1;
    self->end = 0;
    self->tag = -1;
    self->step = 0;
    self->later_step = 0;
    self->key = nullptr;
    self->steps = 0;
    self->records = 0;
    self->done = false;
    std::memset(&self->record, 0, sizeof self->record);
    std::memset(&self->room, 0, sizeof self->room);
    return self;
}

// ---- Table methods ------------------------------------------------------------

TableObject*
self_of(PyObject* object)
{
    return reinterpret_cast<TableObject*>(object);
}

PyObject*
table_close(PyObject* object, PyObject*)
{
    TableObject* self = self_of(object);
    Status status = close_table(self);
    if (status < 0)
        return raise_status(status, *self->path);
    Py_RETURN_NONE;
}

PyObject*
table_is_open(PyObject* object, void*)
{
    return PyBool_FromLong(self_of(object)->open);
}

PyObject*
table_path(PyObject* object, void*)
{
    const std::string& path = *self_of(object)->path;
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

PyObject*
table_header(PyObject* object, PyObject*)
{
    TableObject* self = self_of(object);
    if (!table_ready(self))
        return nullptr;
    AccessHeader header{};
    Status status = acc_header(&self->access, &header);
    if (status < 0)
        return raise_status(status, *self->path);
    AccessMemoFacts memo{};
    status = acc_memo_facts(&self->access, &memo);
    if (status < 0)
        return raise_status(status, *self->path);
    const char* layout = memo.layout == ACCESS_MEMO_TERMINATED ? "terminated"
                         : memo.layout == ACCESS_MEMO_COUNTED  ? "counted"
                                                               : nullptr;
    PyObject* changed = nullptr;
    if (acc_date_exists(header.year, header.month, header.day) && header.year >= 1)
        changed = PyDate_FromDate(header.year, header.month, header.day);
    else
        changed = Py_NewRef(Py_None);
    if (!changed)
        return nullptr;
    const std::string& page = self->transcoder->name();
    return Py_BuildValue("{s:i,s:N,s:k,s:i,s:i,s:O,s:i,s:s#,s:s#,s:i,s:z,s:k,s:k,s:k}", "version", header.version,
                         "last_update", changed, "record_count", static_cast<unsigned long>(header.record_count),
                         "header_length", header.header_length, "record_length", header.record_length,
                         "production_index", header.production_index ? Py_True : Py_False, "language_driver",
                         header.language_driver, "code_page", page.data(), static_cast<Py_ssize_t>(page.size()),
                         "code_page_origin", self->origin->data(), static_cast<Py_ssize_t>(self->origin->size()),
                         "field_count", header.field_count, "memo_layout", layout, "memo_block_size",
                         static_cast<unsigned long>(memo.block_size), "memo_next_free",
                         static_cast<unsigned long>(memo.next_free), "memo_block_count",
                         static_cast<unsigned long>(memo.block_count));
}

PyObject*
table_fields(PyObject* object, PyObject*)
{
    TableObject* self = self_of(object);
    if (!table_ready(self))
        return nullptr;
    PyObject* list = PyList_New(0);
    for (size_t i = 0; list && i < self->fields->size(); ++i) {
        const AccessField& field = (*self->fields)[i];
        char type[2] = {field.type, 0};
        PyObject* item = Py_BuildValue("(NC ii)", PyUnicode_DecodeLatin1(field.name, std::strlen(field.name), nullptr),
                                       static_cast<unsigned char>(type[0]), field.length, field.decimals);
        if (!item || PyList_Append(list, item) < 0)
            Py_CLEAR(list);
        Py_XDECREF(item);
    }
    return list;
}

PyObject*
table_names(PyObject* object, PyObject*)
{
    TableObject* self = self_of(object);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(self->names->size()));
    for (size_t i = 0; list && i < self->names->size(); ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef((*self->names)[i]));
    return list;
}

PyObject*
table_tags(PyObject* object, PyObject*)
{
    TableObject* self = self_of(object);
    if (!table_ready(self))
        return nullptr;
    PyObject* list = PyList_New(0);
    for (int32_t i = 0; list && i < self->access.tag_count; ++i) {
        if (self->access.tag_handles[i] < 0) {
            // A tag that did not open (a tolerant open): described from its
            // tag-table entry and, where it can be read, its header page.
            AccessTagEntry entry{};
            Status status = acc_tag_entry(&self->access, i, &entry);
            if (status < 0) {
                Py_DECREF(list);
                return raise_status(status, *self->path);
            }
            PyObject* item = Py_BuildValue("(szCiOOzi)", entry.name, entry.described ? entry.expression : nullptr,
                                           static_cast<unsigned char>(entry.key_type), entry.key_length,
                                           entry.unique ? Py_True : Py_False, entry.descending ? Py_True : Py_False,
                                           nullptr, static_cast<int>(entry.status));
            if (!item || PyList_Append(list, item) < 0)
                Py_CLEAR(list);
            Py_XDECREF(item);
            continue;
        }
        AccessTag tag{};
        Status status = acc_tag(&self->access, i, &tag);
        if (status < 0) {
            Py_DECREF(list);
            return raise_status(status, *self->path);
        }
        PyObject* item = Py_BuildValue("(ssCiOOzi)", tag.name, tag.expression, static_cast<unsigned char>(tag.key_type),
                                       tag.key_length, tag.unique ? Py_True : Py_False,
                                       tag.descending ? Py_True : Py_False, tag.has_filter ? tag.filter : nullptr, 0);
        if (!item || PyList_Append(list, item) < 0)
            Py_CLEAR(list);
        Py_XDECREF(item);
    }
    return list;
}

// What a tolerant open could not open: the statuses of the memo file's and
// the index file's open (0 when it opened or was not tried).
PyObject*
table_damage(PyObject* object, PyObject*)
{
    TableObject* self = self_of(object);
    if (!table_ready(self))
        return nullptr;
    return Py_BuildValue("{s:i,s:i}", "memo", static_cast<int>(self->access.memo_status), "index",
                         static_cast<int>(self->access.index_status));
}

PyObject*
table_key_count(PyObject* object, PyObject* args)
{
    TableObject* self = self_of(object);
    int tag;
    if (!PyArg_ParseTuple(args, "i", &tag) || !table_ready(self))
        return nullptr;
    uint32_t count = 0;
    Status status = acc_tag_key_count(&self->access, tag, &count);
    if (status < 0)
        return raise_status(status, *self->path);
    return PyLong_FromUnsignedLong(count);
}

PyObject*
table_count(PyObject* object, PyObject*)
{
    TableObject* self = self_of(object);
    if (!table_ready(self))
        return nullptr;
    AccessHeader header{};
    Status status = acc_header(&self->access, &header);
    if (status < 0)
        return raise_status(status, *self->path);
    return PyLong_FromUnsignedLong(header.record_count);
}

PyObject*
table_read(PyObject* object, PyObject* args)
{
    TableObject* self = self_of(object);
    unsigned long number;
    if (!PyArg_ParseTuple(args, "k", &number) || !table_ready(self))
        return nullptr;
    if (number < 1 || number > UINT32_MAX) {
        PyErr_Format(PyExc_IndexError, "record %lu: record numbers begin with 1", number);
        return nullptr;
    }
    Status status = acc_read(&self->access, static_cast<uint32_t>(number), &self->record);
    if (status == XDB_E_REPOSITION) {
        PyErr_Format(PyExc_IndexError, "record %lu: no such record", number);
        return nullptr;
    }
    if (status < 0)
        return raise_status(status, *self->path);
    PyObject* record = make_record(self, self->record);
    acc_record_free(&self->record);
    return record;
}

// records(deleted, first=1)
PyObject*
table_records(PyObject* object, PyObject* args)
{
    TableObject* self = self_of(object);
    int deleted = LIVE;
    unsigned long first = 1;
    if (!PyArg_ParseTuple(args, "|ik", &deleted, &first) || !table_ready(self))
        return nullptr;
    AccessHeader header{};
    Status status = acc_header(&self->access, &header);
    if (status < 0)
        return raise_status(status, *self->path);
    RecordIterator* iterator = new_iterator(self, Walk::Records, deleted);
    if (!iterator)
        return nullptr;
    iterator->next = static_cast<uint32_t>(first < 1 ? 1 : first);
    iterator->end = header.record_count;
    return reinterpret_cast<PyObject*>(iterator);
}

// walk(tag, reverse, deleted)
PyObject*
table_walk(PyObject* object, PyObject* args)
{
    TableObject* self = self_of(object);
    int tag, reverse = 0, deleted = LIVE;
    if (!PyArg_ParseTuple(args, "i|pi", &tag, &reverse, &deleted) || !table_ready(self))
        return nullptr;
    if (tag < 0 || tag >= self->access.tag_count)
        return raise_status(XDB_E_TAG_HANDLE, *self->path);
    RecordIterator* iterator = new_iterator(self, Walk::Tag, deleted);
    if (!iterator)
        return nullptr;
    iterator->tag = tag;
    iterator->step = reverse ? ACCESS_LAST : ACCESS_FIRST;
    iterator->later_step = reverse ? ACCESS_PREVIOUS : ACCESS_NEXT;
    return reinterpret_cast<PyObject*>(iterator);
}

// A number for a key or an input as the decimal text the layer reads.
bool
decimal_text(PyObject* value, std::string& text, const char* what)
{
    if (PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s: a number is wanted, not a bool", what);
        return false;
    }
    PyObject* shown = nullptr;
    if (PyLong_Check(value) || PyObject_IsInstance(value, registry.decimal) == 1) {
        shown = PyObject_Str(value);
    } else if (PyFloat_Check(value)) {
        shown = PyObject_Repr(value);
    } else if (PyUnicode_Check(value)) {
        shown = Py_NewRef(value);
    } else {
        PyErr_Format(PyExc_TypeError, "%s: a number is wanted, not %s", what, Py_TYPE(value)->tp_name);
        return false;
    }
    if (!shown)
        return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(shown, &size);
    if (utf8)
        text.assign(utf8, static_cast<size_t>(size));
    Py_DECREF(shown);
    return utf8 != nullptr;
}

// The modes of find, as the command-line tool's find has them.
enum Find { FIND_EXACT = 1, FIND_PREFIX = 2, FIND_GE = 3, FIND_LE = 4 };

// find(tag, values, mode, deleted) -> list of records; values is a tuple
// of one value per part given.
PyObject*
table_find(PyObject* object, PyObject* args)
{
    TableObject* self = self_of(object);
    int tag, mode, deleted = LIVE;
    PyObject* values;
    if (!PyArg_ParseTuple(args, "iO!i|i", &tag, &PyTuple_Type, &values, &mode, &deleted) || !table_ready(self))
        return nullptr;
    if (tag < 0 || tag >= self->access.tag_count)
        return raise_status(XDB_E_TAG_HANDLE, *self->path);
    Py_ssize_t count = PyTuple_GET_SIZE(values);
    if (count < 1 || count > ACCESS_KEY_PARTS_MAX) {
        PyErr_SetString(PyExc_ValueError, "a search takes one value for each leading part of the key");
        return nullptr;
    }
    AccessKeyPart parts[ACCESS_KEY_PARTS_MAX];
    int32_t part_count = 0;
    Status status = acc_tag_parts(&self->access, tag, parts, ACCESS_KEY_PARTS_MAX, &part_count);
    if (status < 0)
        return raise_status(status, *self->path);
    if (count > part_count) {
        PyErr_Format(PyExc_ValueError, "the tag's key has %d part%s, the search gives %zd values",
                     static_cast<int>(part_count), part_count == 1 ? "" : "s", count);
        return nullptr;
    }
    std::vector<std::string> texts(static_cast<size_t>(count));
    std::vector<AccessKey> keys(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* value = PyTuple_GET_ITEM(values, i);
        AccessKey& key = keys[static_cast<size_t>(i)];
        std::string& text = texts[static_cast<size_t>(i)];
        key.kind = parts[i].kind;
        switch (parts[i].kind) {
        case ACCESS_VALUE_TEXT:
            if (PyBytes_Check(value)) {
                text.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
            } else if (PyUnicode_Check(value)) {
                if (!encode_text(self, value, text, "the search value"))
                    return nullptr;
            } else {
                PyErr_Format(PyExc_TypeError, "part %zd of the key is a text, not %s", i + 1, Py_TYPE(value)->tp_name);
                return nullptr;
            }
            key.bytes = reinterpret_cast<const uint8_t*>(text.data());
            key.length = static_cast<uint32_t>(text.size());
            break;
        case ACCESS_VALUE_NUMBER:
            if (!decimal_text(value, text, "the search value"))
                return nullptr;
            key.decimal = text.c_str();
            break;
        case ACCESS_VALUE_DATE:
            if (!PyDate_Check(value) || PyDateTime_Check(value)) {
                PyErr_Format(PyExc_TypeError, "part %zd of the key is a date, not %s", i + 1, Py_TYPE(value)->tp_name);
                return nullptr;
            }
            key.year = PyDateTime_GET_YEAR(value);
            key.month = PyDateTime_GET_MONTH(value);
            key.day = PyDateTime_GET_DAY(value);
            break;
        default: return raise_text(XDB_E_KEY_TYPE, *self->path, "this tag's keys cannot be searched");
        }
    }
    AccessTag described{};
    status = acc_tag(&self->access, tag, &described);
    if (status < 0)
        return raise_status(status, *self->path);
    // Character tags compare the last value as a prefix of its part in ge
    // and le; a prefix of a number or a date is the value itself.
    bool text_keys = described.key_type == 'C';
    int32_t search_mode = ACCESS_SEARCH_EXACT;
    if (mode == FIND_PREFIX)
        search_mode = text_keys ? ACCESS_SEARCH_PREFIX : ACCESS_SEARCH_EXACT;
    else if (mode == FIND_GE)
        search_mode = text_keys ? ACCESS_SEARCH_PREFIX_AT_OR_AFTER : ACCESS_SEARCH_AT_OR_AFTER;
    else if (mode == FIND_LE)
        search_mode = text_keys ? ACCESS_SEARCH_PREFIX_AT_OR_BEFORE : ACCESS_SEARCH_AT_OR_BEFORE;
    else if (mode != FIND_EXACT)
        return raise_status(XDB_E_INVALID_COMMAND, *self->path, Blame::Values);
    auto* key = new AccessSearchKey{};
    status = acc_search_key(&self->access, tag, keys.data(), static_cast<int32_t>(count), search_mode, key);
    if (status < 0) {
        delete key;
        return raise_status(status, *self->path, Blame::Values);
    }
    // The search goes by the key a record given the values would have.
    if (!warn_status(status, *self->path, "the search value")) {
        delete key;
        return nullptr;
    }
    // The entries wanted form a run of the tag's order: from the one the
    // search finds on, or from the first entry on when the wanted side of
    // the value comes first in the tag's order.
    bool from_first = mode == (described.descending ? FIND_GE : FIND_LE);
    RecordIterator* iterator = new_iterator(self, Walk::Search, deleted);
    if (!iterator) {
        delete key;
        return nullptr;
    }
    iterator->tag = tag;
    iterator->key = key;
    iterator->step = from_first ? ACCESS_FIRST : 0;
    iterator->later_step = ACCESS_NEXT;
    PyObject* list = PySequence_List(reinterpret_cast<PyObject*>(iterator));
    Py_DECREF(iterator);
    return list;
}

PyObject*
table_unconvertible(PyObject* object, void*)
{
    TableObject* self = self_of(object);
    return PyLong_FromUnsignedLongLong(self->replaced + (self->transcoder ? self->transcoder->unconvertible() : 0));
}

PyMethodDef table_methods[] = {
    {"close", table_close, METH_NOARGS, "Closes the table's files."},
    {"header", table_header, METH_NOARGS, "The header's facts and the memo file's."},
    {"fields", table_fields, METH_NOARGS, "The fields as (name, type, length, decimals)."},
    {"names", table_names, METH_NOARGS, "The keys of a record: the field names, made unique."},
    {"tags", table_tags, METH_NOARGS, "The tags as (name, expression, key_type, key_length, unique, descending, filter)."},
    {"damage", table_damage, METH_NOARGS, "The open statuses of the memo and index files of a tolerant open."},
    {"key_count", table_key_count, METH_VARARGS, "key_count(tag) -> the entries of a tag."},
    {"count", table_count, METH_NOARGS, "The record count of the header, deleted records included."},
    {"read", table_read, METH_VARARGS, "read(recno) -> Record."},
    {"records", table_records, METH_VARARGS, "records(deleted=0, first=1) -> iterator of Records."},
    {"walk", table_walk, METH_VARARGS, "walk(tag, reverse=False, deleted=0) -> iterator of Records."},
    {"find", table_find, METH_VARARGS, "find(tag, values, mode, deleted=0) -> list of Records."},
    {"append", table_append, METH_VARARGS, "append(values) -> recno."},
    {"update", table_update, METH_VARARGS, "update(recno, values) -> None."},
    {"delete", table_delete, METH_VARARGS, "delete(recno) -> None."},
    {"undelete", table_undelete, METH_VARARGS, "undelete(recno) -> None."},
    {"pack", table_pack, METH_NOARGS, "pack() -> dict: what the pack did."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef table_getset[] = {
    {"is_open", table_is_open, nullptr, "True while the table is open.", nullptr},
    {"path", table_path, nullptr, "The table file.", nullptr},
    {"unconvertible", table_unconvertible, nullptr,
     "Bytes of text that the code page could not convert (read as U+FFFD) outside its table of single bytes.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject TableType = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "xdb._xdb.Table";
    type.tp_basicsize = sizeof(TableObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = "Table(path, mode, encoding, numbers): a table open through the access layer.";
    type.tp_new = table_new;
    type.tp_init = table_init;
    type.tp_dealloc = table_dealloc;
    type.tp_methods = table_methods;
    type.tp_getset = table_getset;
    return type;
}();

PyTypeObject RecordType = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "xdb.Record";
    type.tp_basicsize = sizeof(RecordObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = "A record: its values by field name, with recno and deleted.";
    type.tp_members = record_members;
    return type;
}();

PyTypeObject RecordIteratorType = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "xdb._xdb.RecordIterator";
    type.tp_basicsize = sizeof(RecordIterator);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_dealloc = iterator_dealloc;
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = iterator_next;
    return type;
}();

}  // namespace xdbpy
