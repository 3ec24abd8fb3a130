// Maintenance of a table by name through xdb._xdb: the check with its
// findings, the rebuild of tags, the conversion to SQLite through the tool's
// converter, and the code page of a new table.
#include <cstdio>
#include <cstring>

#include "module.h"

namespace xdbpy {

namespace {

// Runs whole-table jobs that take a path instead of an open Table and hands the outcome back as
// plain Python objects. The check and the rebuild resolve the name, call the access layer, and
// copy its result structure into dicts and lists before releasing it; a negative status goes to
// raise_status instead. The two lookup functions turn the numeric codes of a finding into the
// words its dict carries. The conversion runs the tool's converter in-process and folds its two
// ways of failing, a thrown Failure and a nonzero exit status, into one exception.
const char*
subject_name(int32_t subject)
{
    switch (subject) {
    case ACCESS_CHECK_HEADER: return "header";
    case ACCESS_CHECK_LENGTH: return "length";
    case ACCESS_CHECK_MEMO: return "memo";
    case ACCESS_CHECK_REFERENCE: return "reference";
    case ACCESS_CHECK_INDEX: return "index";
    case ACCESS_CHECK_TAG: return "tag";
    case ACCESS_CHECK_VALUES: return "values";
    case ACCESS_CHECK_BAD_VALUE: return "bad_value";
    default: return "other";
    }
}

const char*
outcome_name(int32_t outcome)
{
    switch (outcome) {
    case ACCESS_CHECK_GOOD: return "good";
    case ACCESS_CHECK_FAULT: return "fault";
    case ACCESS_CHECK_NOT_CHECKED: return "not_checked";
    case ACCESS_CHECK_ABSENT: return "absent";
    case ACCESS_CHECK_VALUE_FAULT: return "value_fault";
    // A code not listed still gives a string, so the dict's "outcome" is never None.
    default: return "other";
    }
}

}  // namespace

// Faults found in the table are returned as data; only a negative status of the check itself
// raises.
PyObject*
module_check(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"path", "strict", nullptr};
    const char* path;
    int strict = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|p", const_cast<char**>(keywords), &path, &strict))
        return nullptr;
    // When no table file is found, the name goes on as given, and an error is raised for that
    // name.
    std::string table = xdbtool::find_table(path).value_or(path);
    AccessCheck check{};
    Status status;
    status = acc_check(table.c_str(), strict ? ACCESS_CHECK_STRICT : ACCESS_CHECK_TOLERANT, &check);
    if (status < 0)
        return raise_status(status, table);
    PyObject* list = PyList_New(0);
    // A null list, from a failed creation or a failed item, ends the loop with the Python
    // exception still set.
    for (int32_t i = 0; list && i < check.count; ++i) {
        const AccessFinding& f = check.findings[i];
        PyObject* text = PyUnicode_DecodeUTF8(f.text, static_cast<Py_ssize_t>(std::strlen(f.text)), "replace");
        // "N" hands the reference to text over to the dict, so it is not released here, while "O"
        // takes a new one to the bool. "k" reads an unsigned long from the variable arguments,
        // hence the casts.
        PyObject* item = text ? Py_BuildValue("{s:s,s:s,s:s,s:N,s:i,s:k,s:k,s:k,s:k,s:i,s:O}", "subject",
                                              subject_name(f.subject), "outcome", outcome_name(f.outcome), "name",
                                              f.name, "text", text, "status", f.status, "record",
                                              static_cast<unsigned long>(f.record), "block",
                                              static_cast<unsigned long>(f.block), "count",
                                              static_cast<unsigned long>(f.count), "bad",
                                              static_cast<unsigned long>(f.bad), "depth", f.depth, "tree_good",
                                              f.tree_good ? Py_True : Py_False)
                              : nullptr;
        // The append takes its own reference, so the item's is dropped below on success and
        // failure alike.
        if (!item || PyList_Append(list, item) < 0)
            Py_CLEAR(list);
        Py_XDECREF(item);
    }
    // Runs after a failed build too; the dicts hold copies of the strings.
    acc_check_free(&check);
    return list;
}

PyObject*
module_reindex(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"path", "tag", nullptr};
    const char* path;
    const char* tag = nullptr;
    // "z" accepts None, so tag=None and a tag left out both reach acc_rebuild as nullptr.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|z", const_cast<char**>(keywords), &path, &tag))
        return nullptr;
    std::string table = xdbtool::find_table(path).value_or(path);
    auto* result = new AccessRebuild{};
    Status status;
    status = acc_rebuild(table.c_str(), tag, result);
    if (status < 0) {
        delete result;
        return raise_status(status, table);
    }
    PyObject* tags = PyList_New(0);
    for (int32_t i = 0; tags && i < result->tag_count; ++i) {
        PyObject* name = PyUnicode_FromString(result->tags[i].name);
        if (!name || PyList_Append(tags, name) < 0)
            Py_CLEAR(tags);
        Py_XDECREF(name);
    }
    // Copies the reason, so the result may be deleted only afterwards; "N" passes the tags list on
    // to the dict.
    PyObject* out = tags ? Py_BuildValue("{s:O,s:s,s:N}", "new_file", result->new_file ? Py_True : Py_False,
                                         "reason", result->reason, "tags", tags)
                         : nullptr;
    delete result;
    return out;
}

PyObject*
module_to_sqlite(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"tables", "out", "replace", "deleted", "encoding", nullptr};
    PyObject* tables;
    const char* out;
    int replace = 0, deleted = 0;
    const char* encoding = "";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|pps", const_cast<char**>(keywords), &tables, &out, &replace,
                                     &deleted, &encoding))
        return nullptr;
#if XDB_TOOL_SQLITE
    xdbtool::ConvertOptions options;
    // Lists and tuples are used as they are, other iterables are gathered into a list; anything
    // else raises TypeError with this text.
    PyObject* list = PySequence_Fast(tables, "tables must be a sequence of paths");
    if (!list)
        return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(list); ++i) {
        // The item and its UTF-8 text are borrowed, so the list must stay alive while they are
        // read.
        const char* name = PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(list, i));
        if (!name) {
            Py_DECREF(list);
            return nullptr;
        }
        options.tables.push_back(name);
    }
    Py_DECREF(list);
    options.out = out;
    options.format = "sqlite";
    options.force = true;
    options.replace = replace != 0;
    options.deleted = deleted != 0;
    options.encoding = encoding;
    options.progress = false;
    int exit_status = 0;
    std::string file, message;
    try {
        exit_status = xdbtool::run_convert(options);
    } catch (const xdbtool::Failure& failure) {
        // A Failure carrying exit status 0 becomes 1, or the test below would take it for success.
        exit_status = failure.exit_status ? failure.exit_status : 1;
        file = failure.file;
        message = failure.message;
    }
    if (exit_status != 0) {
        // A nonzero return without a throw brings no text: a return of 2 reads "... failed (exit
        // status 2)".
        if (message.empty())
            message = "the conversion to SQLite failed (exit status " + std::to_string(exit_status) + ")";
        // The exit status is no library status, so a fixed one is raised and the number survives
        // only in the text.
        return raise_text(XDB_E_INVALID_OPERATION, file, message);
    }
    Py_RETURN_NONE;
#else
    // The arguments are parsed before this, so wrong ones raise their own error even in a build
    // without SQLite.
    PyErr_SetString(PyExc_NotImplementedError, "this build of xdb has no SQLite");
    return nullptr;
#endif
}

}  // namespace xdbpy
