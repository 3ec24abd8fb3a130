// Records of an open table: by number, in record order, in the order of a
// tag and by key (Table.read, records, walk and find), and the iterator
// that delivers them.
#include "module.h"

#include <datetime.h>

#include <cstring>
#include <string>
#include <vector>

namespace xdbpy {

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
    // The record read last; acc_read refills its buffers for the next one.
    AccessRecord record;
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
            status = acc_read(&table->access, self->next, &self->record);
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
        if (wanted(self->deleted, self->record))
            return make_record(table, self->record);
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
    // Decimals are made from the decimal text alone.
    self->record.decimal_only = table->numbers == Numbers::Decimal;
    return self;
}

TableObject*
self_of(PyObject* object)
{
    return reinterpret_cast<TableObject*>(object);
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

}  // namespace

bool
records_datetime()
{
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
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
    self->record.decimal_only = self->numbers == Numbers::Decimal;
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
