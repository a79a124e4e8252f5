/*
 * tuple_floor.cpp — the floor of the Python comparison: a tiny Python 2.7 extension that
 * builds the same list of tuples (int, float, str, datetime.date, datetime.datetime) that
 * fetchall returns, from the same texts held in memory, with the plainest C API calls. It does
 * no I/O and no protocol work, so it is what any driver's conversion costs at least.
 *
 *   import _bench_floor
 *   texts = _bench_floor.texts(rows)   # not timed: the values laid out like a result's
 *   rows = _bench_floor.tuples(texts)  # timed: the list of tuples
 */
#include <Python.h>
#include <datetime.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_rows.h"

namespace {

/* The texts of every row, NUL-terminated one after the other, with their offsets. */
struct Texts {
    PyObject_HEAD
    long rows;
    std::vector<char> *bytes;
    std::vector<size_t> *offsets;  // kRowColumns per row
};

PyTypeObject textsType;

void textsDealloc(Texts *self)
{
    delete self->bytes;
    delete self->offsets;
    PyObject_Del(self);
}

PyObject *makeTexts(PyObject *, PyObject *args)
{
    long rows;
    if (!PyArg_ParseTuple(args, "l", &rows))
        return nullptr;
    Texts *t = PyObject_New(Texts, &textsType);
    if (t == nullptr)
        return nullptr;
    t->rows = rows;
    t->bytes = new std::vector<char>();
    t->offsets = new std::vector<size_t>();
    t->bytes->reserve(static_cast<size_t>(rows) * 80);
    t->offsets->reserve(static_cast<size_t>(rows) * bench::kRowColumns);
    char value[bench::kRowColumns][bench::kValueSpace];
    int length[bench::kRowColumns];
    for (long i = 0; i < rows; ++i) {
        bench::formatRow(static_cast<int>(i), value, length);
        for (int c = 0; c < bench::kRowColumns; ++c) {
            t->offsets->push_back(t->bytes->size());
            t->bytes->insert(t->bytes->end(), value[c], value[c] + length[c] + 1);
        }
    }
    return reinterpret_cast<PyObject *>(t);
}

inline int digits(const char *p, int count)
{
    int v = 0;
    for (int i = 0; i < count; ++i)
        v = v * 10 + (p[i] - '0');
    return v;
}

/* "HH:MM:SS[.f…]" at p: the fraction scaled to microseconds. */
inline int microseconds(const char *p)
{
    if (*p != '.')
        return 0;
    int v = 0, n = 0;
    for (++p; *p >= '0' && *p <= '9' && n < 6; ++p, ++n)
        v = v * 10 + (*p - '0');
    for (; n < 6; ++n)
        v *= 10;
    return v;
}

PyObject *rowTuple(const char *const *text)
{
    PyObject *tuple = PyTuple_New(bench::kRowColumns);
    if (tuple == nullptr)
        return nullptr;
    long id = 0;
    for (const char *p = text[0]; *p != '\0'; ++p)
        id = id * 10 + (*p - '0');
    PyObject *item[bench::kRowColumns];
    item[0] = PyInt_FromLong(id);
    item[1] = PyFloat_FromDouble(PyOS_string_to_double(text[1], nullptr, nullptr));
    item[2] = PyString_FromString(text[2]);
    const char *d = text[3];
    item[3] = PyDate_FromDate(digits(d, 4), digits(d + 5, 2), digits(d + 8, 2));
    const char *s = text[4];
    item[4] = PyDateTime_FromDateAndTime(digits(s, 4), digits(s + 5, 2), digits(s + 8, 2),
                                         digits(s + 11, 2), digits(s + 14, 2),
                                         digits(s + 17, 2), microseconds(s + 19));
    for (int c = 0; c < bench::kRowColumns; ++c) {
        if (item[c] == nullptr) {
            for (int k = 0; k < bench::kRowColumns; ++k)
                Py_XDECREF(item[k]);
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    for (int c = 0; c < bench::kRowColumns; ++c)
        PyTuple_SET_ITEM(tuple, c, item[c]);
    return tuple;
}

PyObject *buildTuples(PyObject *, PyObject *args)
{
    PyObject *object;
    if (!PyArg_ParseTuple(args, "O!", &textsType, &object))
        return nullptr;
    Texts *t = reinterpret_cast<Texts *>(object);
    PyObject *list = PyList_New(t->rows);
    if (list == nullptr)
        return nullptr;
    const char *base = t->bytes->data();
    const size_t *offset = t->offsets->data();
    for (long i = 0; i < t->rows; ++i) {
        const char *text[bench::kRowColumns];
        for (int c = 0; c < bench::kRowColumns; ++c)
            text[c] = base + offset[i * bench::kRowColumns + c];
        PyObject *row = rowTuple(text);
        if (row == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, row);
    }
    return list;
}

PyMethodDef methods[] = {
    {"texts", makeTexts, METH_VARARGS, "texts(rows): the answer's values in memory"},
    {"tuples", buildTuples, METH_VARARGS, "tuples(texts): the list of row tuples"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" __attribute__((visibility("default"))) void init_bench_floor(void)
{
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr)
        return;
    PyTypeObject &t = textsType;
    Py_REFCNT(&t) = 1;
    Py_TYPE(&t) = &PyType_Type;
    t.tp_name = "_bench_floor.texts";
    t.tp_basicsize = sizeof(Texts);
    t.tp_dealloc = reinterpret_cast<destructor>(textsDealloc);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    if (PyType_Ready(&t) < 0)
        return;
    Py_InitModule("_bench_floor", methods);
}
