/*
 * convert.cpp — turns one column value from the server's text form into a Python object by
 * the column's type id. Dates, times and timestamps in the server's canonical forms are
 * built directly in C; every other text goes through datetime.datetime.strptime, which also
 * decides every failure, so both paths give the same values and the same errors.
 */
#include "python/module.h"

#include <datetime.h>

#include "convert/datetime_text.h"
#include "convert/number_text.h"
#include "convert/type_ids.h"

#include <stdio.h>
#include <string.h>

namespace {

PyObject *datetimeModule;
bool dateFastPath = true;

/* ---- Binary values: a buffer exporter over bytes owned by another object ---- */

struct BinaryValue {
    PyObject_HEAD
    PyObject *owner;
    char *data;
    Py_ssize_t length;
};

PyTypeObject binaryValueType;

int binaryValueGetBuffer(PyObject *self, Py_buffer *view, int flags)
{
    BinaryValue *value = reinterpret_cast<BinaryValue *>(self);
    return PyBuffer_FillInfo(view, self, value->data, value->length, 0, flags);
}

void binaryValueDealloc(BinaryValue *self)
{
    Py_CLEAR(self->owner);
    PyObject_Del(self);
}

PyBufferProcs binaryValueBuffer;

int setUpBinaryValueType()
{
    binaryValueBuffer.bf_getbuffer = binaryValueGetBuffer;
    PyTypeObject &t = binaryValueType;
    Py_REFCNT(&t) = 1;
    Py_TYPE(&t) = &PyType_Type;
    t.tp_name = "quorclient.binaryvalue";
    t.tp_basicsize = sizeof(BinaryValue);
    t.tp_dealloc = reinterpret_cast<destructor>(binaryValueDealloc);
    t.tp_as_buffer = &binaryValueBuffer;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_NEWBUFFER;
    t.tp_doc = "Bytes of one binary column value.";
    return PyType_Ready(&t);
}

/* ---- Messages that carry the value: composed in 512 bytes, the value cut to fit ---- */

PyObject *raiseDataError(const char *format, const char *text)
{
    char message[512];
    snprintf(message, sizeof message, format, text);
    PyErr_SetString(zcDataError, message);
    return nullptr;
}

/* ---- Canonical date and time texts (parsed by the shared convert/ routines) ---- */

enum class Kind { Date, Time, Timestamp };

/* The value for a canonical text, or NULL without an error set when the text is not one. */
PyObject *fastDateTime(Kind kind, const char *text, size_t length, bool withFraction)
{
    zconvert::DateFields date;
    zconvert::TimeFields time;
    switch (kind) {
    case Kind::Date:
        if (length != 10 || !zconvert::parseDate(text, &date))
            return nullptr;
        return PyDate_FromDate(date.year, date.month, date.day);
    case Kind::Time:
        if (!zconvert::parseTime(text, length, withFraction, &time))
            return nullptr;
        return PyTime_FromTime(time.hour, time.minute, time.second, time.microsecond);
    case Kind::Timestamp:
        if (length < 19 || text[10] != ' ' || !zconvert::parseDate(text, &date) ||
            !zconvert::parseTime(text + 11, length - 11, withFraction, &time))
            return nullptr;
        return PyDateTime_FromDateAndTime(date.year, date.month, date.day, time.hour,
                                          time.minute, time.second, time.microsecond);
    }
    return nullptr;
}

PyObject *viaStrptime(Kind kind, const char *text, const char *format)
{
    PyObject *cls = PyObject_GetAttrString(datetimeModule, "datetime");
    PyObject *parsed = nullptr;
    if (cls != nullptr) {
        parsed = PyObject_CallMethod(cls, const_cast<char *>("strptime"),
                                     const_cast<char *>("(ss)"), text, format);
        Py_DECREF(cls);
    }
    if (parsed == nullptr) {
        PyErr_Clear();
        return raiseDataError("datetime conversion failed for %s", text);
    }
    if (kind == Kind::Timestamp)
        return parsed;
    const char *method = kind == Kind::Date ? "date" : "time";
    PyObject *value = PyObject_CallMethod(parsed, const_cast<char *>(method), nullptr);
    Py_DECREF(parsed);
    if (value == nullptr) {
        PyErr_Clear();
        return raiseDataError(kind == Kind::Date ? "date conversion failed for %s"
                                                 : "time conversion failed for %s",
                              text);
    }
    return value;
}

/* storedLength is the length the value arrived with (a NUL follows it). A canonical text holds
   no NUL, and the fast path checks every one of its characters, so whatever it accepts is
   the whole C string; everything else goes by the C string, as strptime sees it. */
PyObject *convertDateTime(Kind kind, const char *text, size_t storedLength)
{
    if (dateFastPath) {
        /* A fraction can only sit behind the seconds: the time part is longer than HH:MM:SS
           exactly when parseTime must find '.' and 1 to 6 digits there. */
        size_t timeStart = kind == Kind::Timestamp ? 11 : 0;
        bool withFraction = kind != Kind::Date && storedLength > timeStart + 8;
        PyObject *value = fastDateTime(kind, text, storedLength, withFraction);
        if (value != nullptr || PyErr_Occurred())
            return value;
    }
    size_t length = strlen(text);
    bool withFraction = kind != Kind::Date && memchr(text, '.', length) != nullptr;
    const char *format;
    switch (kind) {
    case Kind::Date:
        format = "%Y-%m-%d";
        break;
    case Kind::Time:
        format = withFraction ? "%H:%M:%S.%f" : "%H:%M:%S";
        break;
    default:
        format = withFraction ? "%Y-%m-%d %H:%M:%S.%f" : "%Y-%m-%d %H:%M:%S";
        break;
    }
    return viaStrptime(kind, text, format);
}

/* [-]digits of at most 18 digits always fit a long. Anything else (a '+', blanks, more
   digits, other characters, a NUL inside) gets the interpreter's own conversion, which also
   decides every error. */
PyObject *convertInteger(const char *text, size_t length)
{
    long value;
    if (zconvert::smallInteger(text, length, &value))
        return PyInt_FromLong(value);
    return PyInt_FromString(const_cast<char *>(text), nullptr, 10);
}

PyObject *convertFloat(const char *text, size_t length)
{
    double plain;
    if (zconvert::plainDecimal(text, length, &plain))
        return PyFloat_FromDouble(plain);
    /* The interpreter's own conversion, without building a string object first when the
       text is a number; anything else gets the interpreter's exact treatment. */
    char *end = nullptr;
    double value = PyOS_string_to_double(text, &end, nullptr);
    if (value == -1.0 && PyErr_Occurred())
        PyErr_Clear();
    else if (end != text && *end == '\0')
        return PyFloat_FromDouble(value);
    PyObject *string = PyString_FromString(text);
    if (string == nullptr)
        return nullptr;
    PyObject *result = PyFloat_FromString(string, nullptr);
    Py_DECREF(string);
    return result;
}

} // namespace

int zcConvertInit(void)
{
    if (setUpBinaryValueType() < 0)
        return -1;
    if (datetimeModule == nullptr) {
        datetimeModule = PyImport_ImportModule("datetime");
        if (datetimeModule == nullptr) {
            PyErr_SetString(PyExc_ImportError, "failed to import the Python datetime module");
            return -1;
        }
    }
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr ? 0 : -1;
}

void zcSetDateFastPath(bool enabled)
{
    dateFastPath = enabled;
}

PyObject *zcBinaryView(PyObject *owner, char *data, Py_ssize_t length)
{
    BinaryValue *value = PyObject_New(BinaryValue, &binaryValueType);
    if (value == nullptr)
        return nullptr;
    Py_INCREF(owner);
    value->owner = owner;
    value->data = data;
    value->length = length;
    PyObject *view = PyMemoryView_FromObject(reinterpret_cast<PyObject *>(value));
    Py_DECREF(value);
    if (view == nullptr) {
        PyErr_Clear();
        PyErr_SetString(zcDataError, "Py_buffer conversion failed for binary column type");
    }
    return view;
}

PyObject *zcConvertValue(uint64_t typeId, const char *text, int length, PyObject *owner)
{
    size_t stored = length > 0 ? static_cast<size_t>(length) : 0;
    if (zcIsBinaryType(typeId))
        return zcBinaryView(owner, const_cast<char *>(text), length);
    switch (typeId) {
    case ztype::kBoolean:
        return PyBool_FromLong(text[0] == 't');
    case ztype::kInteger:
        return convertInteger(text, stored);
    case ztype::kFloat:
    case ztype::kNumeric:
        return convertFloat(text, stored);
    case ztype::kDate:
        return convertDateTime(Kind::Date, text, stored);
    case ztype::kTime:
        return convertDateTime(Kind::Time, text, stored);
    case ztype::kTimestamp:
        return convertDateTime(Kind::Timestamp, text, stored);
    default:
        return PyString_FromString(text);
    }
}

bool zcIsBinaryType(uint64_t typeId)
{
    return typeId == ztype::kVarbinary || typeId == ztype::kLongVarbinary ||
           typeId == ztype::kLongVarchar;
}
