// The extension module xdb._xdb: the access layer's tables as Python
// objects. The Python side (python/xdb/__init__.py) wraps them in the
// package's interface and gives the module its exception classes and the
// BadValue type at import (_xdb._register).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "access.h"
#include "tool.h"

namespace xdbpy {

// What __init__.py registers, and the types the values are made of.
struct Registry {
    PyObject* make_error = nullptr;   // callable(status, text, file, reason) -> exception
    PyObject* bad_value = nullptr;    // BadValue(field, raw, note)
    PyObject* warn_rounded = nullptr;   // warning category for a rounded number
    PyObject* warn_duplicate = nullptr; // warning category for a key a unique tag has already
    PyObject* decimal = nullptr;      // decimal.Decimal
    // create_decimal of a context of the widest precision and exponent
    // range: exact for every number without an exponent that a field holds.
    PyObject* exact_decimal = nullptr;
};
extern Registry registry;

// What a failing call was given: a file alone (an open, a read, a walk: a
// status then tells of the file), or values of the caller (a write, a
// search: a status of a value that does not fit is the caller's).
enum class Blame { File, Values };

// Raises the package's exception for a negative status of the library; the
// file named is the one the status concerns. Returns nullptr.
PyObject* raise_status(int32_t status, const std::string& file, Blame blame = Blame::File);
// The same with a text of its own in place of the library's.
PyObject* raise_text(int32_t status, const std::string& file, const std::string& text, Blame blame = Blame::Values);
// Warns of the positive statuses that tell of a changed value (206, 211);
// false when the warning was turned into an exception.
bool warn_status(int32_t status, const std::string& file, const std::string& what);

// How numbers with decimals are delivered.
enum class Numbers { Decimal, Float };

// An open table. The engine is not thread-safe: every call into it is made
// holding the interpreter lock, which is never released around one.
struct TableObject {
    PyObject_HEAD
    AccessTable access;
    bool open;
    std::string* path;          // the .dbf file
    xdbtool::Transcoder* transcoder;
    // Code points of the bytes 0 to 255 when the code page is one byte to a
    // character; empty otherwise, when the transcoder converts each text.
    std::vector<Py_UCS4>* single_byte;
    uint64_t replaced;          // bytes of the table above read as U+FFFD
    std::string* origin;        // where the code page comes from
    std::vector<PyObject*>* names;   // the field names, interned
    // A dict of every name, each with None, for a table of more fields than
    // a new dict has room for (else nullptr): a record starts as its copy,
    // which takes the room for every value in one allocation.
    PyObject* record_keys;
    std::vector<AccessField>* fields;
    Numbers numbers;
    AccessRecord record;        // the record of the last read by number
};

extern PyTypeObject TableType;
extern PyTypeObject RecordType;
extern PyTypeObject RecordIteratorType;

// True when the table is open; raises otherwise.
bool table_ready(TableObject* table);

// Values (values.cpp).
// A text of the table's code page as str.
PyObject* decode_text(TableObject* table, const uint8_t* bytes, size_t length);
// A record of the access layer as a Record (a dict with recno and deleted).
PyObject* make_record(TableObject* table, const AccessRecord& record);
// The code points of the bytes 0 to 255 of a code page of one byte to a
// character; empty when the code page has characters of several bytes.
std::vector<Py_UCS4> single_byte_table(const xdbtool::Transcoder& transcoder);
// Sets table->record_keys for the table's names; false with an exception
// set when it cannot be made.
bool make_record_keys(TableObject* table);

// Reading records (records.cpp): methods of Table.
PyObject* table_read(PyObject* self, PyObject* args);
PyObject* table_records(PyObject* self, PyObject* args);
PyObject* table_walk(PyObject* self, PyObject* args);
PyObject* table_find(PyObject* self, PyObject* args);

// The datetime C API is a pointer of each source file that uses it: each
// imports it at the module's import. False with an exception set when the
// import fails.
bool table_datetime();
bool values_datetime();
bool records_datetime();
bool write_datetime();

// Writing (write.cpp): methods of Table and the module function create.
PyObject* table_append(PyObject* self, PyObject* args);
PyObject* table_update(PyObject* self, PyObject* args);
PyObject* table_delete(PyObject* self, PyObject* args);
PyObject* table_undelete(PyObject* self, PyObject* args);
PyObject* table_pack(PyObject* self, PyObject* args);
PyObject* module_create(PyObject* self, PyObject* args, PyObject* kwargs);
// Maintenance by name (maintenance.cpp).
PyObject* module_check(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* module_reindex(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* module_to_sqlite(PyObject* self, PyObject* args, PyObject* kwargs);

// Text to table bytes through the table's code page; raises (and returns
// false) when a character has no form in it.
bool encode_text(TableObject* table, PyObject* text, std::string& bytes, const char* field);

}  // namespace xdbpy
