/*
 * fetch.cpp — fetchone, fetchmany and fetchall: rows of the cursor's current result as
 * tuples of converted values. A binary value is handed out as a view of the result's own
 * bytes; the result then moves into a small holder object that lives as long as any view.
 */
#include "python/module.h"
#include "python/threads.h"

#include "core/result.h"

namespace {

/* Owns one result; freed when the cursor and every binary view have let go of it. */
struct ResultHolder {
    PyObject_HEAD
    PGqueryResult *result;
};

PyTypeObject resultHolderType;

void resultHolderDealloc(ResultHolder *self)
{
    PQfreeResult(self->result);
    self->result = nullptr;
    PyObject_Del(self);
}

PyObject *noResults()
{
    PyErr_SetString(zcProgrammingError, "No previous call produced results to fetch");
    return nullptr;
}

/* The next row as a tuple; the caller has checked that one remains. A stored row is read in
   place; the accessors answer for a row the result does not hold. */
PyObject *fetchRow(CursorObject *cursor)
{
    PGqueryResult *res = cursor->result;
    int row = static_cast<int>(cursor->rownumber);
    int count = static_cast<int>(cursor->columns);
    PyObject *tuple = PyTuple_New(count);
    if (tuple == nullptr)
        return nullptr;
    const FieldValue *stored =
        row >= 0 && row < res->rowCount && count <= res->columnCount ? res->rows[row] : nullptr;
    bool holdsContainers = false;
    for (int column = 0; column < count; ++column) {
        const char *text;
        int length;
        bool isNull;
        if (stored != nullptr) {
            isNull = stored[column].length == -1;
            text = stored[column].data;
            length = stored[column].length > 0 ? stored[column].length : 0;
        } else {
            isNull = PQvalueIsNull(res, row, column) != 0;
            text = PQvalue(res, row, column);
            length = PQvalueLength(res, row, column);
        }
        PyObject *item;
        if (isNull) {
            Py_INCREF(Py_None);
            item = Py_None;
        } else {
            uint64_t type = cursor->column_types != nullptr ? cursor->column_types[column]
                                                            : PQcolumnType(res, column);
            PyObject *owner = nullptr;
            if (zcIsBinaryType(type)) {
                owner = zcCursorResultHolder(cursor);
                if (owner == nullptr) {
                    Py_DECREF(tuple);
                    return nullptr;
                }
            }
            item = zcConvertValue(type, text != nullptr ? text : "", length, owner);
            if (item == nullptr) {
                /* The row is passed over, so that one value Python cannot hold (an infinite
                   timestamp, a date before Christ) does not stop the rows behind it. */
                cursor->rownumber += 1;
                Py_DECREF(tuple);
                return nullptr;
            }
            holdsContainers = holdsContainers || PyObject_IS_GC(item);
        }
        PyTuple_SET_ITEM(tuple, column, item);
    }
    /* A tuple of plain values (numbers, strings, dates) can never be part of a reference
       cycle; the collector would untrack it at its first pass anyway. Untracking it now keeps
       a million fetched rows from being walked by every collection while the list grows. */
    if (count > 0 && !holdsContainers)
        PyObject_GC_UnTrack(tuple);
    cursor->rownumber += 1;
    return tuple;
}

/* Common checks plus a result with rows. The connection's lock keeps another thread's
   execute on this cursor from freeing the result while its rows are converted (a date
   conversion runs interpreter code, which lets other threads in). */
bool readyToFetch(CursorObject *cursor, ConnectionLock &lock)
{
    if (!zcCursorCheck(cursor, lock))
        return false;
    if (cursor->rowcount <= 0) {
        noResults();
        return false;
    }
    return true;
}

/* A list of the next count rows (count >= 0). */
PyObject *fetchRows(CursorObject *cursor, long count)
{
    PyObject *list = PyList_New(count);
    if (list == nullptr)
        return nullptr;
    for (long i = 0; i < count; ++i) {
        PyObject *row = fetchRow(cursor);
        if (row == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, row);
    }
    return list;
}

} // namespace

int zcSetUpFetchTypes(void)
{
    PyTypeObject &t = resultHolderType;
    Py_REFCNT(&t) = 1;
    Py_TYPE(&t) = &PyType_Type;
    t.tp_name = "quorclient.resultholder";
    t.tp_basicsize = sizeof(ResultHolder);
    t.tp_dealloc = reinterpret_cast<destructor>(resultHolderDealloc);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Keeps a query result alive for views of its binary values.";
    return PyType_Ready(&t);
}

PyObject *zcCursorResultHolder(CursorObject *cursor)
{
    if (cursor->result_holder == nullptr) {
        ResultHolder *holder = PyObject_New(ResultHolder, &resultHolderType);
        if (holder == nullptr)
            return nullptr;
        holder->result = cursor->result;
        cursor->result_holder = reinterpret_cast<PyObject *>(holder);
    }
    return cursor->result_holder;
}

PyObject *zcCursorFetchOne(CursorObject *cursor, PyObject *)
{
    ConnectionLock lock;
    if (!readyToFetch(cursor, lock))
        return nullptr;
    if (cursor->rownumber >= cursor->rowcount)
        Py_RETURN_NONE;
    return fetchRow(cursor);
}

PyObject *zcCursorFetchMany(CursorObject *cursor, PyObject *args, PyObject *kwargs)
{
    ConnectionLock lock;
    if (!readyToFetch(cursor, lock))
        return nullptr;
    static char sizeKeyword[] = "size";
    static char *keywords[] = {sizeKeyword, nullptr};
    PyObject *size = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", keywords, &size))
        return nullptr;
    long wanted = cursor->arraysize;
    if (size != nullptr && size != Py_None) {
        wanted = PyInt_AsLong(size);
        if (wanted == -1 && PyErr_Occurred())
            return nullptr;
    }
    long remaining = cursor->rowcount - cursor->rownumber;
    long count = wanted < remaining ? wanted : remaining;
    if (count < 1)
        return PyList_New(0);
    return fetchRows(cursor, count);
}

PyObject *zcCursorFetchAll(CursorObject *cursor, PyObject *)
{
    ConnectionLock lock;
    if (!readyToFetch(cursor, lock))
        return nullptr;
    if (cursor->rownumber >= cursor->rowcount)
        Py_RETURN_NONE;
    return fetchRows(cursor, cursor->rowcount - cursor->rownumber);
}
