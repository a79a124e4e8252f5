/*
 * convert_test_module.cpp — _zembra_convert_test, a module built for the test suite only:
 * it runs the value conversion of quor_zembra_client on a given type id and text, with the
 * date and time fast path switched on or off, so that tests can compare both paths
 * without a server. Its DataError is quor_zembra_client.DataError.
 */
#include "python/module.h"

PyObject *zcDataError;

namespace {

PyObject *convert(PyObject *, PyObject *args)
{
    unsigned long long typeId = 0;
    const char *text = nullptr;
    Py_ssize_t length = 0;
    PyObject *fast = Py_True;
    if (!PyArg_ParseTuple(args, "Ks#|O", &typeId, &text, &length, &fast))
        return nullptr;
    int useFastPath = PyObject_IsTrue(fast);
    if (useFastPath < 0)
        return nullptr;
    /* A binary value's bytes belong to a copy that lives as long as its view. */
    PyObject *owner = PyByteArray_FromStringAndSize(text, length);
    if (owner == nullptr)
        return nullptr;
    zcSetDateFastPath(useFastPath != 0);
    PyObject *value = zcConvertValue(typeId, PyByteArray_AS_STRING(owner),
                                     static_cast<int>(length), owner);
    zcSetDateFastPath(true);
    Py_DECREF(owner);
    return value;
}

PyMethodDef methods[] = {
    {"convert", convert, METH_VARARGS,
     "convert(type_id, text, fast=True) -- the Python value of a column value."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" ZC_EXPORT void init_zembra_convert_test(void)
{
    PyObject *main = PyImport_ImportModule("quor_zembra_client");
    if (main == nullptr)
        return;
    zcDataError = PyObject_GetAttrString(main, "DataError");
    Py_DECREF(main);
    if (zcDataError == nullptr)
        return;
    if (zcConvertInit() < 0)
        return;
    Py_InitModule4("_zembra_convert_test", methods, nullptr, nullptr, PYTHON_API_VERSION);
}
