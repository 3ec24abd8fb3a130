// Writing through xdb._xdb.Table: Python values turned into the access
// layer's inputs for appends and rewrites, deletion marks, the pack, and
// the creation of a table with its memo file and production index.
#include "module.h"

#include <datetime.h>

#include <cctype>
#include <cstring>

namespace xdbpy {

// PyDateTime_IMPORT fills a pointer that is static to each source file, so an import made
// elsewhere does not serve this one. It has to succeed before input_of meets a value for a D
// field, since the date checks read through that pointer.
bool
write_datetime()
{
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// Turns a Python str into the table's code page. On failure an exception is set and bytes is left
// as it was; field serves only to open the error message.
bool
encode_text(TableObject* table, PyObject* text, std::string& bytes, const char* field)
{
    // The size is taken along with the text so that a zero character inside the str does not cut
    // it short.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    // Python has already set the exception here, for example for a lone surrogate, which has no
    // UTF-8 form.
    if (!utf8)
        return false;
    std::optional<std::string> encoded = table->transcoder->from_utf8(std::string_view(utf8, static_cast<size_t>(size)));
    if (!encoded) {
        raise_text(XDB_E_BAD_DATA, *table->path,
                   std::string(field) + ": the text has a character that code page " + table->transcoder->name() +
                       " cannot hold");
        return false;
    }
    bytes = std::move(*encoded);
    return true;
}

namespace {

TableObject*
self_of(PyObject* object)
{
    return reinterpret_cast<TableObject*>(object);
}

// Compares without regard to case, byte by byte. The loop stops at the shorter name's end, so the
// last comparison is true only when both ended together: NAME against NAMES leaves zero against S
// and gives false.
bool
same_name(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

// The inputs of one write: one per field, KEEP where the mapping names no
// value; the texts they point to live here.
struct Inputs {
    std::vector<AccessInput> inputs;
    // The inputs hold raw pointers into these strings, so the vector must keep its size once
    // input_of has run and the whole struct must outlive the engine call. A resize could move the
    // strings and leave bytes and decimal dangling.
    std::vector<std::string> texts;
};

// One value for field `position`; false with an exception set when the
// value is of no kind the field takes.
bool
input_of(TableObject* table, int32_t position, PyObject* value, AccessInput& input, std::string& text)
{
    const AccessField& field = (*table->fields)[position];
    char type = static_cast<char>(std::toupper(static_cast<unsigned char>(field.type)));
    const char* name = field.name;
    std::string what = std::string("field ") + name;
    // Tested ahead of the type switch, so None blanks a field of whatever type.
    if (value == Py_None) {
        input.kind = ACCESS_INPUT_BLANK;
        return true;
    }
    // A value read as no valid value of its field is left as it stands.
    if (PyObject_IsInstance(value, registry.bad_value) == 1) {
        // In a rewrite the stored bytes survive, so a record that was read can be written back
        // without harm to them. In an append there is nothing to keep and the field becomes blank.
        input.kind = ACCESS_INPUT_KEEP;
        return true;
    }
    // Sets the TypeError and returns false, so that a branch can refuse its value in one return
    // statement.
    auto wrong = [&](const char* wanted) {
        PyErr_Format(PyExc_TypeError, "field %s (%c) takes %s, not %s", name, type, wanted, Py_TYPE(value)->tp_name);
        return false;
    };
    switch (type) {
    case 'C':
        // A str goes through the code page, while bytes are taken as they stand. The length is not
        // compared with the field here: the access layer refuses a text that is too long with
        // -229.
        if (PyUnicode_Check(value)) {
            if (!encode_text(table, value, text, what.c_str()))
                return false;
        } else if (PyBytes_Check(value)) {
            text.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
        } else {
            return wrong("str or bytes");
        }
        input.kind = ACCESS_INPUT_TEXT;
        // The pointer goes into the caller's string, not a copy, so text must not change from here
        // until the write is done.
        input.bytes = reinterpret_cast<const uint8_t*>(text.data());
        input.length = static_cast<uint32_t>(text.size());
        return true;
    case 'N':
    case 'F':
        // bool is a subclass of int in Python and has to be refused by name; otherwise True would
        // pass as a number and reach the layer as the text True.
        if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value) ||
                                     PyObject_IsInstance(value, registry.decimal) == 1 || PyUnicode_Check(value)))
            return wrong("int, Decimal, float or a number's text");
        {
            // Numbers travel as decimal text because the layer works from the digits and not
            // through a double. The repr of a float is the shortest text that reads back as the
            // same double, so 0.1 goes out as 0.1. Whether a str holds a number is judged later,
            // by the write, with -233.
            PyObject* shown = PyFloat_Check(value) ? PyObject_Repr(value) : PyObject_Str(value);
            if (!shown)
                return false;
            const char* utf8 = PyUnicode_AsUTF8(shown);
            // The UTF-8 buffer belongs to shown, so it is copied before the reference is dropped.
            if (utf8)
                text = utf8;
            Py_DECREF(shown);
            if (!utf8)
                return false;
        }
        input.kind = ACCESS_INPUT_NUMBER;
        input.decimal = text.c_str();
        return true;
    case 'D':
        // A datetime would lose its time of day: the caller gives .date().
        if (!PyDate_Check(value) || PyDateTime_Check(value))
            return wrong("datetime.date");
        input.kind = ACCESS_INPUT_DATE;
        input.year = PyDateTime_GET_YEAR(value);
        input.month = PyDateTime_GET_MONTH(value);
        input.day = PyDateTime_GET_DAY(value);
        return true;
    case 'L':
        // The integers 0 and 1 are refused too. Past this check the value is one of Python's two
        // bool objects, so comparing its address with Py_True is enough.
        if (!PyBool_Check(value))
            return wrong("bool");
        input.kind = ACCESS_INPUT_LOGICAL;
        input.logical = value == Py_True;
        return true;
    case 'M':
    case 'B':
    case 'G':
        // Only M fields hold text in the code page; B and G are binary, so a str has no defined
        // bytes there and is refused.
        if (PyUnicode_Check(value) && type == 'M') {
            if (!encode_text(table, value, text, what.c_str()))
                return false;
        } else if (PyBytes_Check(value) || PyByteArray_Check(value)) {
            char* data = PyBytes_Check(value) ? PyBytes_AS_STRING(value) : PyByteArray_AS_STRING(value);
            Py_ssize_t size = PyBytes_Check(value) ? PyBytes_GET_SIZE(value) : PyByteArray_GET_SIZE(value);
            text.assign(data, static_cast<size_t>(size));
        } else {
            return wrong(type == 'M' ? "str or bytes" : "bytes");
        }
        input.kind = ACCESS_INPUT_MEMO;
        input.bytes = reinterpret_cast<const uint8_t*>(text.data());
        // An empty value gives length 0, which the layer takes as blanking the field, the same
        // outcome as None.
        input.length = static_cast<uint32_t>(text.size());
        return true;
    // Type bytes outside the letters above are treated as binary codes. The layer wants exactly
    // the field's length in bytes and refuses another with -229.
    default:
        if (!PyBytes_Check(value))
            return wrong("bytes");
        text.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
        input.kind = ACCESS_INPUT_BYTES;
        input.bytes = reinterpret_cast<const uint8_t*>(text.data());
        input.length = static_cast<uint32_t>(text.size());
        return true;
    }
}

// Builds one input per field, in field order, from a dict that may name just some of them. On
// false an exception is set and result may be partly filled, so it must not be written.
bool
inputs_of(TableObject* table, PyObject* values, Inputs& result)
{
    size_t count = table->fields->size();
    // A zeroed input has kind 0, which is ACCESS_INPUT_KEEP. A dict naming only the second of
    // three fields therefore yields KEEP, the value, KEEP.
    result.inputs.assign(count, AccessInput{});
    result.texts.assign(count, std::string());
    if (!PyDict_Check(values)) {
        PyErr_SetString(PyExc_TypeError, "the values are a dict of field names and values");
        return false;
    }
    PyObject *key, *value;
    // This is the cursor of PyDict_Next, not a field number; field below is the index into the
    // table.
    Py_ssize_t position = 0;
    while (PyDict_Next(values, &position, &key, &value)) {
        const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        if (!name) {
            PyErr_SetString(PyExc_TypeError, "field names are str");
            return false;
        }
        // The keys of a record as read: the field names, made unique.
        size_t field = 0;
        // Keys that differ only in case find the same field, and the later one in the dict's order
        // stands.
        while (field < count && !same_name(PyUnicode_AsUTF8((*table->names)[field]), name))
            ++field;
        if (field == count) {
            PyErr_Format(PyExc_KeyError, "the table has no field %s", name);
            return false;
        }
        if (!input_of(table, static_cast<int32_t>(field), value, result.inputs[field], result.texts[field]))
            return false;
    }
    return true;
}

// Raises for a failed write, naming the field when the layer reported one. A position of -1 means
// that no single value was refused, and the status is raised against the values as a whole.
PyObject*
write_failure(TableObject* table, Status status, int32_t field_at_fault)
{
    if (field_at_fault >= 0 && static_cast<size_t>(field_at_fault) < table->fields->size()) {
        std::string text = std::string("field ") + (*table->fields)[field_at_fault].name + ": " +
                           xdbtool::status_text(status);
        return raise_text(status, *table->path, text);
    }
    return raise_status(status, *table->path, Blame::Values);
}

PyObject*
recno_status(TableObject* table, Status status, uint32_t number)
{
    if (status < 0)
        return raise_status(status, *table->path);
    Py_RETURN_NONE;
}

}  // namespace

PyObject*
table_append(PyObject* object, PyObject* args)
{
    TableObject* self = self_of(object);
    PyObject* values;
    if (!PyArg_ParseTuple(args, "O", &values) || !table_ready(self))
        return nullptr;
    // Declared here so that the strings behind the inputs live until acc_append has returned.
    Inputs inputs;
    if (!inputs_of(self, values, inputs))
        return nullptr;
    uint32_t number = 0;
    int32_t field_at_fault = -1;
    Status status = acc_append(&self->access, inputs.inputs.data(), static_cast<int32_t>(inputs.inputs.size()),
                               &number, &field_at_fault);
    if (status < 0)
        return write_failure(self, status, field_at_fault);
    // The record is already in the table at this point, for instance with a number rounded to its
    // field's decimals (206). When warn_status returns false the caller sees an exception although
    // the append stands.
    if (!warn_status(status, *self->path, "record " + std::to_string(number)))
        return nullptr;
    return PyLong_FromUnsignedLong(number);
}

PyObject*
table_update(PyObject* object, PyObject* args)
{
    TableObject* self = self_of(object);
    unsigned long number;
    PyObject* values;
    if (!PyArg_ParseTuple(args, "kO", &number, &values) || !table_ready(self))
        return nullptr;
    Inputs inputs;
    if (!inputs_of(self, values, inputs))
        return nullptr;
    int32_t field_at_fault = -1;
    Status status = acc_rewrite(&self->access, static_cast<uint32_t>(number), inputs.inputs.data(),
                                static_cast<int32_t>(inputs.inputs.size()), &field_at_fault);
    // The status for a record number outside the table becomes an IndexError, so it has to be
    // caught ahead of the general failure below.
    if (status == XDB_E_REPOSITION) {
        PyErr_Format(PyExc_IndexError, "record %lu: no such record", number);
        return nullptr;
    }
    if (status < 0)
        return write_failure(self, status, field_at_fault);
    // The rewrite has been done by now. Besides 206 for rounding, 211 can arrive here: another
    // record already holds the new key in a unique tag, so this one has no entry there.
    if (!warn_status(status, *self->path, "record " + std::to_string(number)))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject*
table_delete(PyObject* object, PyObject* args)
{
    TableObject* self = self_of(object);
    unsigned long number;
    if (!PyArg_ParseTuple(args, "k", &number) || !table_ready(self))
        return nullptr;
    // Sets the mark only: the record and its keys stay until a pack, and marking a deleted record
    // again changes nothing.
    Status status = acc_delete(&self->access, static_cast<uint32_t>(number));
    if (status == XDB_E_REPOSITION) {
        PyErr_Format(PyExc_IndexError, "record %lu: no such record", number);
        return nullptr;
    }
    return recno_status(self, status, static_cast<uint32_t>(number));
}

PyObject*
table_undelete(PyObject* object, PyObject* args)
{
    TableObject* self = self_of(object);
    unsigned long number;
    if (!PyArg_ParseTuple(args, "k", &number) || !table_ready(self))
        return nullptr;
    // May write to the index as well, since a tag that lacks the record's key gets it back.
    Status status = acc_undelete(&self->access, static_cast<uint32_t>(number));
    if (status == XDB_E_REPOSITION) {
        PyErr_Format(PyExc_IndexError, "record %lu: no such record", number);
        return nullptr;
    }
    return recno_status(self, status, static_cast<uint32_t>(number));
}

PyObject*
table_pack(PyObject* object, PyObject*)
{
    TableObject* self = self_of(object);
    if (!table_ready(self))
        return nullptr;
    AccessPack result{};
    Status status;
    status = acc_pack(&self->access, &result);
    // acc_pack closes and reopens the files, and a failed reopening leaves the handles at -1. This
    // is tested before the status so that open is cleared on the error path too.
    if (self->access.table_handle < 0)
        self->open = false;
    if (status < 0)
        return raise_status(status, *self->path);
    return Py_BuildValue("{s:k,s:k,s:O,s:i}", "records_before", static_cast<unsigned long>(result.records_before),
                         "records_kept", static_cast<unsigned long>(result.records_kept), "memo_rewritten",
                         result.memo_rewritten ? Py_True : Py_False, "tags_rebuilt", result.tags_rebuilt);
}

// create(path, fields, tags, language_driver): fields as (name, type,
// length, decimals), tags as (name, expression, key_type, key_length,
// unique, descending).
PyObject*
module_create(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"path", "fields", "tags", "language_driver", nullptr};
    const char* path;
    PyObject *fields, *tags;
    int language_driver = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sOO|i", const_cast<char**>(keywords), &path, &fields, &tags,
                                     &language_driver))
        return nullptr;
    // A list or tuple comes back as itself with a new reference, while another iterable is copied
    // into a new list. Either way the reference must be released on each path out.
    PyObject* field_list = PySequence_Fast(fields, "fields must be a sequence");
    if (!field_list)
        return nullptr;
    PyObject* tag_list = PySequence_Fast(tags, "tags must be a sequence");
    if (!tag_list) {
        Py_DECREF(field_list);
        return nullptr;
    }
    std::vector<AccessFieldSpec> field_specs;
    std::vector<AccessTagSpec> tag_specs;
    // Once false, both loops end with the exception set, and control still passes the one place
    // where the two lists are released.
    bool good = true;
    for (Py_ssize_t i = 0; good && i < PySequence_Fast_GET_SIZE(field_list); ++i) {
        AccessFieldSpec spec{};
        const char* type = nullptr;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(field_list, i), "ssii", &spec.name, &type, &spec.length,
                              &spec.decimals)) {
            good = false;
        } else if (std::strlen(type) != 1) {
            PyErr_Format(PyExc_ValueError, "field %s: the type is one letter, not \"%s\"", spec.name, type);
            good = false;
        } else {
            // The letter is folded to upper case, so the tuple (CITY, c, 20, 0) describes a C
            // field of 20 bytes.
            spec.type = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
            field_specs.push_back(spec);
        }
    }
    for (Py_ssize_t i = 0; good && i < PySequence_Fast_GET_SIZE(tag_list); ++i) {
        AccessTagSpec spec{};
        const char* key_type = nullptr;
        // The p format writes a C int, so the flags are parsed into ints and converted to the
        // bools of the spec afterwards.
        int unique = 0, descending = 0;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(tag_list, i), "sssipp", &spec.name, &spec.expression,
                              &key_type, &spec.key_length, &unique, &descending)) {
            good = false;
        } else if (std::strlen(key_type) != 1) {
            PyErr_Format(PyExc_ValueError, "tag %s: the key type is one letter, not \"%s\"", spec.name, key_type);
            good = false;
        } else {
            spec.key_type = static_cast<char>(std::toupper(static_cast<unsigned char>(key_type[0])));
            spec.unique = unique != 0;
            spec.descending = descending != 0;
            // The tag tuple has no place for a filter, and acc_create refuses a tag that has one
            // with -212.
            spec.filter = nullptr;
            tag_specs.push_back(spec);
        }
    }
    Status status = 0;
    // Reached with good specs only, because acc_create replaces existing files of these names; a
    // malformed tuple must leave them untouched.
    if (good) {
        status = acc_create(path, field_specs.data(), static_cast<int32_t>(field_specs.size()), tag_specs.data(),
                            static_cast<int32_t>(tag_specs.size()), static_cast<uint8_t>(language_driver));
    }
    // Released only after acc_create: the names and expressions in the specs point into str
    // objects that these lists keep alive.
    Py_DECREF(field_list);
    Py_DECREF(tag_list);
    if (!good)
        return nullptr;
    if (status < 0)
        return raise_status(status, path, Blame::Values);
    Py_RETURN_NONE;
}

}  // namespace xdbpy
