/*
 * connection_probe_test_module.cpp — _zembra_connection_probe, a module built for the test
 * suite only: it reads what the library keeps inside a quor_zembra_client connection object
 * and the module's own surface does not show, such as the queue of received notifications.
 * It only reads the connection record; it calls nothing in the library.
 */
#include "python/module.h"

#include <string.h>

#include "core/conn.h"

namespace {

/* The library connection of a quor_zembra_client connection object; NULL with an exception
   set when the object is not one or is closed. */
PGconn *libraryConnection(PyObject *object)
{
    if (strcmp(Py_TYPE(object)->tp_name, "quorclient.connection") != 0) {
        PyErr_SetString(PyExc_TypeError, "not a quor_zembra_client connection");
        return nullptr;
    }
    PGconn *pgconn = reinterpret_cast<ConnectionObject *>(object)->pgconn;
    if (pgconn == nullptr)
        PyErr_SetString(PyExc_ValueError, "the connection is closed");
    return pgconn;
}

PyObject *queuedNotifications(PyObject *, PyObject *args)
{
    PyObject *object = nullptr;
    if (!PyArg_ParseTuple(args, "O", &object))
        return nullptr;
    PGconn *pgconn = libraryConnection(object);
    if (pgconn == nullptr)
        return nullptr;
    long count = 0;
    for (const Notification *n = pgconn->notificationsFirst.get(); n != nullptr; n = n->next)
        ++count;
    return PyInt_FromLong(count);
}

PyMethodDef methods[] = {
    {"queued_notifications", queuedNotifications, METH_VARARGS,
     "queued_notifications(conn) -- notifications the library holds for the connection."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" ZC_EXPORT void init_zembra_connection_probe(void)
{
    Py_InitModule4("_zembra_connection_probe", methods, nullptr, nullptr, PYTHON_API_VERSION);
}
