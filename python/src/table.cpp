// xdb._xdb.Table: a table open through the access layer and its
// description (header, fields, tags); its records are read in records.cpp,
// their values built in values.cpp.
#include "module.h"

#include <datetime.h>

#include <cstdarg>
#include <cstring>

namespace xdbpy {

namespace {

// Opens a table for Python, gathers what decoding its records needs, and answers questions about
// its header, fields and tags. table_new prepares an empty object, table_init opens the table and
// fills the object, and close_table undoes the open part for an explicit close, a failed init and
// deallocation alike. The open flag ties them together: the methods here that call the access
// layer test it with table_ready first, then turn a negative status into an exception with
// raise_status. The transcoder, byte map, fields and names that table_init collects are what
// make_record and decode_text later read.
PyObject*
table_new(PyTypeObject* type, PyObject*, PyObject*)
{
    auto* self = reinterpret_cast<TableObject*>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    std::memset(&self->access, 0, sizeof self->access);
    self->open = false;
    // tp_alloc gives raw memory and runs no C++ constructor, so the C++ containers are held by
    // pointer, created here and deleted in table_dealloc. The constructor work belongs here and
    // not in table_init, because table_dealloc also runs on an object whose init failed or was
    // never called.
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

// Ends the open part of a table: the record buffer, the access handle and the transcoder. Returns
// 0 for a table that is not open, so a second close, or the dealloc after a close, does nothing.
// Names, fields, path and origin stay until dealloc or the next init.
int32_t
close_table(TableObject* self)
{
    if (!self->open)
        return 0;
    // Cleared before acc_close, so the table counts as closed even when that call fails; the
    // failing status is returned once and the close is not tried again.
    self->open = false;
    acc_record_free(&self->record);
    Status status = acc_close(&self->access);
    delete self->transcoder;
    self->transcoder = nullptr;
    return status;
}

// Closes a table that Python code left open, then frees what table_new allocated. A destructor has
// no caller to raise to, so the close status is dropped here; only an explicit close() reports it.
void
table_dealloc(PyObject* object)
{
    auto* self = reinterpret_cast<TableObject*>(object);
    (void)close_table(self);
    // The vector holds bare pointers, each owning one reference, so deleting the vector alone
    // would leak the names.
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

// Table(path, mode, encoding, numbers, tolerate_damage, lock_scheme): mode 1
// read-only, 2 shared, 3 exclusive (AccessMode); encoding "" for the table's
// own code page; lock_scheme 0 for the default, else the scheme of the
// other programs that write the table (read-only and shared modes): a
// read-only table opened with one reads each record with its memos under
// the record's read lock, nothing ahead.
int
table_init(PyObject* object, PyObject* args, PyObject* kwargs)
{
    auto* self = reinterpret_cast<TableObject*>(object);
    static const char* keywords[] = {"path", "mode", "encoding", "numbers", "tolerate_damage", "lock_scheme", nullptr};
    const char* path = nullptr;
    int mode = ACCESS_READ_ONLY;
    const char* encoding = "";
    const char* numbers = "decimal";
    int tolerate = 0;
    int lock_scheme = ACCESS_DEFAULT_SCHEME;
    // Only path is required; the rest keep the defaults set above. The "p" format turns any Python
    // object into 0 or 1 by its truth. The strings are borrowed from the arguments, which is why
    // the path is copied into self before the call ends.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|isspi", const_cast<char**>(keywords), &path, &mode, &encoding,
                                     &numbers, &tolerate, &lock_scheme))
        return -1;
    // The default scheme passes in every mode. Any other needs a mode that shares the file: scheme
    // 1 with mode 2 passes, scheme 1 with mode 3 is refused.
    if (lock_scheme != ACCESS_DEFAULT_SCHEME &&
        (mode == ACCESS_EXCLUSIVE || lock_scheme < 1 || lock_scheme > ACCESS_LAST_SCHEME)) {
        PyErr_Format(PyExc_ValueError, "lock scheme %d: a scheme is 1 to %d, for tables opened to read or shared",
                     lock_scheme, static_cast<int>(ACCESS_LAST_SCHEME));
        return -1;
    }
    if (tolerate && mode != ACCESS_READ_ONLY) {
        PyErr_SetString(PyExc_ValueError, "tolerate_damage is for tables opened to read (mode \"r\") alone");
        return -1;
    }
    // Python allows __init__ to be called again on the same object. An open table refuses it,
    // since a second acc_open would overwrite the live handle; a closed one may be opened anew.
    // The test comes before the first assignment to self, so a refused call leaves the open
    // table's numbers setting as it was.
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
    // Checked before anything is opened, so a bad name needs no cleanup. An empty encoding skips
    // the check and is passed on to table_transcoder.
    if (*encoding && !xdbtool::resolve_code_page(encoding)) {
        std::string problem = xdbtool::encoding_problem(encoding);
        PyErr_Format(PyExc_ValueError, "encoding \"%s\": %s", encoding, problem.c_str());
        return -1;
    }
    // When no table is found the path is kept as given, so acc_open fails on it and the error
    // names what the caller wrote.
    std::optional<std::string> found = xdbtool::find_table(path);
    *self->path = found.value_or(path);
    Status status;
    // A read-only table reads records ahead while a scan goes in order,
    // unless it reads beside a writer of the scheme given.
    int32_t switches = mode | ACCESS_INDEX_BESIDE | (tolerate ? ACCESS_TOLERATE_DAMAGE : 0) |
                       (mode == ACCESS_READ_ONLY && lock_scheme == ACCESS_DEFAULT_SCHEME ? ACCESS_READ_AHEAD : 0);
    status = acc_open(&self->access, self->path->c_str(), switches, lock_scheme);
    if (status < 0) {
        raise_status(status, *self->path);
        return -1;
    }
    // Set as soon as acc_open succeeds: close_table does nothing while the flag is false, so each
    // failure below relies on it to release the handle. Those paths close first and then raise,
    // which reports the original status and not the one of the close.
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
        // If the name does not resolve to a code page, the first transcoder is kept.
        if (page)
            chosen = std::make_unique<xdbtool::Transcoder>(*page);
        self->transcoder = chosen.release();
        *self->single_byte = single_byte_table(*self->transcoder);
    } catch (const xdbtool::Failure& failure) {
        (void)close_table(self);
        PyErr_SetString(PyExc_ValueError, failure.message.c_str());
        return -1;
    }
    // Drops what an earlier init of this object left. Without this a table opened again would
    // append its fields after the old ones, and the positions would no longer match the stored
    // values.
    self->fields->clear();
    for (PyObject* name : *self->names)
        Py_DECREF(name);
    self->names->clear();
    Py_CLEAR(self->record_keys);
    std::vector<xdbtool::Field> described;
    // Each field is kept twice: as an AccessField for reading values, and as a tool Field for
    // working out the unique names. fields and names must stay parallel, because value_of and
    // make_record use one position for both.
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
        // Latin-1 maps every byte to a character, so no field name can fail to decode; a null
        // result means that memory ran out.
        PyObject* name = PyUnicode_DecodeLatin1(unique.data(), static_cast<Py_ssize_t>(unique.size()), nullptr);
        if (!name) {
            (void)close_table(self);
            return -1;
        }
        // Each record's dict uses these same string objects as keys, and interned strings are
        // mostly matched by identity, without comparing characters. The reference then passes to
        // the names vector.
        PyUnicode_InternInPlace(&name);
        self->names->push_back(name);
    }
    // Must come after the names are complete, since it copies them into a template dict. With five
    // names or fewer it builds none and still succeeds, so record_keys may be null on an open
    // table.
    if (!make_record_keys(self)) {
        (void)close_table(self);
        return -1;
    }
    return 0;
}

}  // namespace

// Loads the datetime C API for this source file. The PyDateTimeAPI pointer is static in
// datetime.h, so each file that makes dates needs its own import; values_datetime does the same
// for values.cpp. It has to succeed before table_header calls PyDate_FromDate.
bool
table_datetime()
{
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// Guards the methods that need the access handle or the transcoder. On false a ValueError is
// already set, so the caller returns nullptr at once and sets nothing itself.
bool
table_ready(TableObject* table)
{
    if (table->open)
        return true;
    PyErr_SetString(PyExc_ValueError, "the table is closed");
    return false;
}

namespace {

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
    // A layout that is neither of the two gives a null pointer, which the "z" format below turns
    // into None.
    const char* layout = memo.layout == ACCESS_MEMO_TERMINATED ? "terminated"
                         : memo.layout == ACCESS_MEMO_COUNTED  ? "counted"
                                                               : nullptr;
    PyObject* changed = nullptr;
    // A header date that does not exist, or one in year 0, which Python's date cannot hold,
    // becomes None instead of failing the whole call.
    if (acc_date_exists(header.year, header.month, header.day) && header.year >= 1)
        changed = PyDate_FromDate(header.year, header.month, header.day);
    else
        changed = Py_NewRef(Py_None);
    if (!changed)
        return nullptr;
    const std::string& page = self->transcoder->name();
    // "N" hands over the reference to changed, so it is not released here, while "O" takes new
    // references to True and False. The casts to unsigned long matter: "k" reads that type from
    // the variable arguments, and a narrower or wider one would shift the values after it.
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

// Appends the tuple that Py_BuildValue makes of `format` to *list; after a
// failure the list is released and *list is nullptr.
void
append_tuple(PyObject** list, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    PyObject* item = Py_VaBuildValue(format, arguments);
    va_end(arguments);
    // PyList_Append takes its own reference, so the item is released on success and failure alike.
    // Clearing *list is how a failure reaches the callers: their loops test list, stop, and return
    // nullptr with the exception set.
    if (!item || PyList_Append(*list, item) < 0)
        Py_CLEAR(*list);
    Py_XDECREF(item);
}

// A tag as (name, expression, key_type, key_length, unique, descending,
// filter, open status): an expression or a filter that is not known, or
// that the tag has not, is None.
void
append_tag(PyObject** list, const char* name, const char* expression, char key_type, int32_t key_length,
           bool unique, bool descending, const char* filter, Status status)
{
    // "C" expects a character code as an int. Going through unsigned char keeps a type byte of
    // 0x80 or above in the range 128 to 255, where a signed char would give a negative number.
    append_tuple(list, "(szCiOOzi)", name, expression, static_cast<unsigned char>(key_type), key_length,
                 unique ? Py_True : Py_False, descending ? Py_True : Py_False, filter, static_cast<int>(status));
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
        // The names here are the stored ones, not made unique: two fields called NAME both appear
        // as NAME, while names() gives NAME and NAME_2. "N" takes over the decoded string, and if
        // decoding failed, the null makes the tuple fail too.
        append_tuple(&list, "(NCii)", PyUnicode_DecodeLatin1(field.name, std::strlen(field.name), nullptr),
                     static_cast<unsigned char>(field.type), field.length, field.decimals);
    }
    return list;
}

PyObject*
table_names(PyObject* object, PyObject*)
{
    TableObject* self = self_of(object);
    // Needs no open table, since the names outlive a close. PyList_SET_ITEM steals a reference, so
    // each name gets a new one and the vector keeps its own.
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
        // A negative handle marks a tag without an open index behind it, so acc_tag is not asked
        // about it. Its tuple carries the status from its entry, where an open tag carries 0.
        if (self->access.tag_handles[i] < 0) {
            // A tag that did not open (a tolerant open): described from its
            // tag-table entry and, where it can be read, its header page.
            AccessTagEntry entry{};
            Status status = acc_tag_entry(&self->access, i, &entry);
            if (status < 0) {
                Py_DECREF(list);
                return raise_status(status, *self->path);
            }
            append_tag(&list, entry.name, entry.described ? entry.expression : nullptr, entry.key_type,
                       entry.key_length, entry.unique, entry.descending, nullptr, entry.status);
            continue;
        }
        AccessTag tag{};
        Status status = acc_tag(&self->access, i, &tag);
        if (status < 0) {
            Py_DECREF(list);
            return raise_status(status, *self->path);
        }
        append_tag(&list, tag.name, tag.expression, tag.key_type, tag.key_length, tag.unique, tag.descending,
                   tag.has_filter ? tag.filter : nullptr, 0);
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
    // The arguments are parsed first, so a wrong argument raises its TypeError even on a closed
    // table.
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
table_unconvertible(PyObject* object, void*)
{
    TableObject* self = self_of(object);
    // Two counters cover the two ways decode_text works: replaced counts U+FFFD written through
    // the single-byte map, and the transcoder counts what it met itself when there is no map. The
    // transcoder is null on a closed table and then adds 0.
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

// The null setters make these attributes read-only: assigning to one raises AttributeError.
PyGetSetDef table_getset[] = {
    {"is_open", table_is_open, nullptr, "True while the table is open.", nullptr},
    {"path", table_path, nullptr, "The table file.", nullptr},
    {"unconvertible", table_unconvertible, nullptr,
     "Bytes of text that the code page could not convert (read as U+FFFD) outside its table of single bytes.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Filled by a lambda that runs once at load, so slots are set by name and the rest stay zero for
// PyType_Ready to inherit. Python may subclass the type, which is why table_new and table_dealloc
// allocate and free through the object's actual type. The type takes no part in garbage
// collection; the Python objects a table holds are strings and a dict from strings to None, which
// cannot refer back to it.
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

}  // namespace xdbpy
