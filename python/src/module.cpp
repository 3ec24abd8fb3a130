// The module xdb._xdb: the engine started once per process, the statuses
// turned into the package's exceptions, and the module's functions.
#include "module.h"

namespace xdbpy {

Registry registry;

namespace {

// The reason the system gave for the last open that failed with -246, as
// the package tells missing, locked and forbidden files apart.
int32_t
open_reason(int32_t status)
{
    if (status != XDB_E_OPEN)
        return ACCESS_OPEN_NO_FAILURE;
    AccessOpenFailure why{};
    if (acc_open_failure(&why) != 0)
        return ACCESS_OPEN_NO_FAILURE;
    return why.reason;
}

PyObject*
raise_with(int32_t status, const std::string& file, const std::string& text, int32_t reason, Blame blame)
{
    if (!registry.make_error) {
        PyErr_Format(PyExc_RuntimeError, "%s: %s", file.c_str(), text.c_str());
        return nullptr;
    }
    PyObject* error = PyObject_CallFunction(registry.make_error, "is#s#iO", static_cast<int>(status), text.data(),
                                            static_cast<Py_ssize_t>(text.size()), file.data(),
                                            static_cast<Py_ssize_t>(file.size()), static_cast<int>(reason),
                                            blame == Blame::Values ? Py_True : Py_False);
    if (!error)
        return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return nullptr;
}

}  // namespace

PyObject*
raise_status(int32_t status, const std::string& file, Blame blame)
{
    int32_t reason = open_reason(status);
    // The tool's texts: why the system refused a file (and which file of
    // the table it was), what a file is that is no table, else the
    // library's text of the status.
    try {
        xdbtool::fail_status(file.empty() ? xdbtool::COMMAND_LINE : file, status);
    } catch (const xdbtool::Failure& failure) {
        return raise_with(status, failure.file, failure.message, reason, blame);
    }
    return raise_with(status, file, xdbtool::status_text(status), reason, blame);
}

PyObject*
raise_text(int32_t status, const std::string& file, const std::string& text, Blame blame)
{
    return raise_with(status, file, text, ACCESS_OPEN_NO_FAILURE, blame);
}

bool
warn_status(int32_t status, const std::string& file, const std::string& what)
{
    PyObject* category = nullptr;
    std::string text;
    if (status == XDB_W_NUMERIC_ROUNDED) {
        category = registry.warn_rounded;
        text = what + ": a number was rounded to its field's decimals";
    } else if (status == XDB_W_ALREADY_EXISTS) {
        category = registry.warn_duplicate;
        text = what + ": a unique tag holds this key for another record already; the record has no entry there";
    } else {
        return true;
    }
    text = file + ": " + text;
    return PyErr_WarnEx(category ? category : PyExc_UserWarning, text.c_str(), 1) == 0;
}

namespace {

PyObject*
module_register(PyObject*, PyObject* args)
{
    PyObject *make_error, *bad_value, *rounded, *duplicate;
    if (!PyArg_ParseTuple(args, "OOOO", &make_error, &bad_value, &rounded, &duplicate))
        return nullptr;
    for (PyObject** slot : {&registry.make_error, &registry.bad_value, &registry.warn_rounded,
                            &registry.warn_duplicate})
        Py_CLEAR(*slot);
    Py_INCREF(make_error);
    Py_INCREF(bad_value);
    Py_INCREF(rounded);
    Py_INCREF(duplicate);
    registry.make_error = make_error;
    registry.bad_value = bad_value;
    registry.warn_rounded = rounded;
    registry.warn_duplicate = duplicate;
    Py_RETURN_NONE;
}

PyObject*
module_status_text(PyObject*, PyObject* args)
{
    int status;
    if (!PyArg_ParseTuple(args, "i", &status))
        return nullptr;
    std::string text = xdbtool::status_text(status);
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// new_code_page(encoding) -> language-driver byte of a new table of that
// code page (0 when it has none: then record_code_page writes a .cpg file).
PyObject*
module_new_code_page(PyObject*, PyObject* args)
{
    const char* encoding;
    if (!PyArg_ParseTuple(args, "s", &encoding))
        return nullptr;
    try {
        std::optional<xdbtool::CodePage> page = xdbtool::encoding_code_page(encoding, true);
        int number = page ? page->number : 0;
        return PyLong_FromLong(number > 0 ? xdbtool::language_driver_of_code_page(number) : 0);
    } catch (const xdbtool::Failure& failure) {
        PyErr_Format(PyExc_ValueError, "%s", failure.message.c_str());
        return nullptr;
    }
}

// record_code_page(table_path, encoding): after a create, a .cpg file for a
// code page that no language-driver byte names (or none left beside it).
PyObject*
module_record_code_page(PyObject*, PyObject* args)
{
    const char *path, *encoding;
    if (!PyArg_ParseTuple(args, "ss", &path, &encoding))
        return nullptr;
    try {
        std::optional<xdbtool::CodePage> page = xdbtool::encoding_code_page(encoding, true);
        xdbtool::record_code_page_file(path, page);
    } catch (const xdbtool::Failure& failure) {
        PyErr_Format(PyExc_ValueError, "%s", failure.message.c_str());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// find_table(path) -> the table file of a name (".dbf" added, in any case),
// or None.
PyObject*
module_find_table(PyObject*, PyObject* args)
{
    const char* path;
    if (!PyArg_ParseTuple(args, "s", &path))
        return nullptr;
    std::optional<std::string> found = xdbtool::find_table(path);
    if (!found)
        Py_RETURN_NONE;
    return PyUnicode_DecodeFSDefaultAndSize(found->data(), static_cast<Py_ssize_t>(found->size()));
}

PyMethodDef module_methods[] = {
    {"find_table", module_find_table, METH_VARARGS, "find_table(path) -> the table file, or None."},
    {"new_code_page", module_new_code_page, METH_VARARGS, "new_code_page(encoding) -> language-driver byte."},
    {"record_code_page", module_record_code_page, METH_VARARGS, "record_code_page(path, encoding) -> None."},
    {"_register", module_register, METH_VARARGS, "Gives the module the package's error factory and types."},
    {"status_text", module_status_text, METH_VARARGS, "status_text(status) -> the library's text of a status."},
    {"create", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_create)),
     METH_VARARGS | METH_KEYWORDS,
     "create(path, fields, tags, language_driver) -> None: fields as (name, type, length, decimals),\n"
     "tags as (name, expression, key_type, key_length, unique, descending)."},
    {"check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_check)),
     METH_VARARGS | METH_KEYWORDS, "check(path, strict=True) -> list of finding dicts."},
    {"reindex", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_reindex)),
     METH_VARARGS | METH_KEYWORDS, "reindex(path, tag=None) -> dict: what the rebuild did."},
    {"to_sqlite", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_to_sqlite)),
     METH_VARARGS | METH_KEYWORDS, "to_sqlite(tables, out, replace, deleted, encoding) -> None."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_xdb", "dBASE tables, memo files and production indexes (the access layer).", -1,
    module_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace xdbpy

PyMODINIT_FUNC
PyInit__xdb()
{
    using namespace xdbpy;
    if (!table_datetime() || !values_datetime() || !records_datetime() || !write_datetime())
        return nullptr;
    PyObject* decimal = PyImport_ImportModule("decimal");
    if (!decimal)
        return nullptr;
    registry.decimal = PyObject_GetAttrString(decimal, "Decimal");
    // A context whose precision and exponents reach past any field's digits
    // rounds nothing: its create_decimal gives what Decimal(text) gives, at
    // less cost (no keyword parsing, no look-up of the thread's context).
    PyObject* context = PyObject_CallMethod(decimal, "Context", nullptr);
    if (context) {
        PyObject* prec = PyObject_GetAttrString(decimal, "MAX_PREC");
        PyObject* emax = PyObject_GetAttrString(decimal, "MAX_EMAX");
        PyObject* emin = PyObject_GetAttrString(decimal, "MIN_EMIN");
        if (prec && emax && emin && PyObject_SetAttrString(context, "prec", prec) == 0 &&
            PyObject_SetAttrString(context, "Emax", emax) == 0 && PyObject_SetAttrString(context, "Emin", emin) == 0)
            registry.exact_decimal = PyObject_GetAttrString(context, "create_decimal");
        Py_XDECREF(prec);
        Py_XDECREF(emax);
        Py_XDECREF(emin);
        Py_DECREF(context);
    }
    Py_DECREF(decimal);
    if (!registry.decimal || !registry.exact_decimal)
        return nullptr;

    RecordType.tp_base = &PyDict_Type;
    if (PyType_Ready(&RecordType) < 0 || PyType_Ready(&TableType) < 0 || PyType_Ready(&RecordIteratorType) < 0)
        return nullptr;
    // One engine for the process, started here and never stopped: tables
    // close themselves, and the interpreter's exit ends the rest.
    Status status = XDBInitXbase(0);
    if (status < 0) {
        PyErr_Format(PyExc_RuntimeError, "the engine did not start: %s", xdbtool::status_text(status).c_str());
        return nullptr;
    }
    PyObject* module = PyModule_Create(&module_definition);
    if (!module)
        return nullptr;
    Py_INCREF(&TableType);
    Py_INCREF(&RecordType);
    if (PyModule_AddObject(module, "Table", reinterpret_cast<PyObject*>(&TableType)) < 0 ||
        PyModule_AddObject(module, "Record", reinterpret_cast<PyObject*>(&RecordType)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
