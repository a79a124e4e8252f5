/*
 * params.cpp — Python parameter values to what a bind message carries: a type id, a text
 * (or, for bytes, the raw bytes in binary format) and its length. NULL is a missing value;
 * text parameters go with type id 0 so that the server infers their type from the context.
 */
#include "zembra/zembra_ext.h"

#include <datetime.h>

#include <math.h>
#include <stdio.h>

#include <charconv>

#include "convert/copy_text.h"
#include "convert/type_ids.h"

namespace zembra {

namespace {

/* A new reference released at the end of the scope, a std::bad_alloc included. */
class Owned {
  public:
    explicit Owned(PyObject *object) : object_(object) {}
    ~Owned() { Py_XDECREF(object_); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    PyObject *get() const { return object_; }

  private:
    PyObject *object_;
};

/* The UTF-8 text of str(value) into text; -1 with an exception. */
int assignStr(PyObject *value, std::string *text)
{
    Owned string(PyObject_Str(value));
    if (string.get() == nullptr)
        return -1;
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(string.get(), &size);
    if (utf8 == nullptr)
        return -1;
    text->assign(utf8, static_cast<size_t>(size));
    return 0;
}

/* Appends "+HH:MM[:SS]" for the offset of an aware value; 0 when the value is naive. */
int appendOffset(PyObject *value, std::string *text, bool *aware)
{
    Owned owned(PyObject_CallMethod(value, "utcoffset", nullptr));
    PyObject *offset = owned.get();
    if (offset == nullptr)
        return -1;
    *aware = offset != Py_None;
    if (*aware) {
        if (!PyDelta_Check(offset)) {
            PyErr_SetString(PyExc_TypeError, "utcoffset() must return a timedelta");
            return -1;
        }
        long total = static_cast<long>(PyDateTime_DELTA_GET_DAYS(offset)) * 86400 +
                     PyDateTime_DELTA_GET_SECONDS(offset);
        char sign = total < 0 ? '-' : '+';
        if (total < 0)
            total = -total;
        char buffer[32];
        if (total % 60 != 0)
            snprintf(buffer, sizeof buffer, "%c%02ld:%02ld:%02ld", sign, total / 3600,
                     total / 60 % 60, total % 60);
        else
            snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", sign, total / 3600,
                     total / 60 % 60);
        text->append(buffer);
    }
    return 0;
}

void appendClock(std::string *text, int hour, int minute, int second, int microsecond)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%06d", hour, minute, second, microsecond);
    text->append(buffer);
}

void appendDate(std::string *text, int year, int month, int day)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
    text->append(buffer);
}

/* Parameters that are not a sequence: the interpreter's TypeError becomes this text. */
constexpr const char *kNotASequence = "parameters must be a sequence";

/* A bind gives each value's length as a signed 32-bit number. */
void raiseValueTooLarge()
{
    PyErr_SetString(classes.DataError, "a parameter value is larger than 2 GB");
}

} // namespace

/* The text of one non-NULL, non-binary value and its type id; -1 with an exception. */
int textOf(PyObject *value, std::string *text, uint64_t *type)
{
    if (PyBool_Check(value)) {
        *type = ztype::kBoolean;
        text->assign(value == Py_True ? "t" : "f");
        return 0;
    }
    if (PyLong_Check(value)) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0) {
            if (number == -1 && PyErr_Occurred())
                return -1;
            char buffer[32];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
            text->assign(buffer, static_cast<size_t>(end - buffer));
            *type = ztype::kInteger;
            return 0;
        }
        if (assignStr(value, text) < 0)
            return -1;
        *type = ztype::kNumeric;
        return 0;
    }
    if (PyFloat_Check(value)) {
        double number = PyFloat_AS_DOUBLE(value);
        *type = ztype::kFloat;
        if (isnan(number)) {
            text->assign("NaN");
        } else if (isinf(number)) {
            text->assign(number > 0 ? "Infinity" : "-Infinity");
        } else {
            /* The shortest text that reads back as the same double, as repr() gives. */
            char buffer[64];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
            text->assign(buffer, static_cast<size_t>(end - buffer));
        }
        return 0;
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(value, &size);
        if (utf8 == nullptr)
            return -1;
        text->assign(utf8, static_cast<size_t>(size));
        *type = ztype::kUnspecified;
        return 0;
    }
    if (PyDateTime_Check(value)) {
        appendDate(text, PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                   PyDateTime_GET_DAY(value));
        text->push_back(' ');
        appendClock(text, PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                    PyDateTime_DATE_GET_SECOND(value), PyDateTime_DATE_GET_MICROSECOND(value));
        bool aware = false;
        if (appendOffset(value, text, &aware) < 0)
            return -1;
        *type = aware ? ztype::kTimestampTz : ztype::kTimestamp;
        return 0;
    }
    if (PyDate_Check(value)) {
        appendDate(text, PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                   PyDateTime_GET_DAY(value));
        *type = ztype::kDate;
        return 0;
    }
    if (PyTime_Check(value)) {
        appendClock(text, PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                    PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value));
        bool aware = false;
        if (appendOffset(value, text, &aware) < 0)
            return -1;
        *type = aware ? ztype::kTimeTz : ztype::kTime;
        return 0;
    }
    if (PyDelta_Check(value)) {
        /* timedelta keeps seconds and microseconds non-negative; only days carry a sign. */
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%d days %d.%06d seconds", PyDateTime_DELTA_GET_DAYS(value),
                 PyDateTime_DELTA_GET_SECONDS(value), PyDateTime_DELTA_GET_MICROSECONDS(value));
        text->assign(buffer);
        *type = ztype::kInterval;
        return 0;
    }
    int isDecimal = PyObject_IsInstance(value, classes.decimalType);
    if (isDecimal < 0)
        return -1;
    int isUuid = isDecimal ? 0 : PyObject_IsInstance(value, classes.uuidType);
    if (isUuid < 0)
        return -1;
    if (isDecimal || isUuid) {
        if (assignStr(value, text) < 0)
            return -1;
        *type = isDecimal ? ztype::kNumeric : ztype::kUnspecified;
        return 0;
    }
    PyErr_Format(classes.ProgrammingError, "cannot send a parameter of type %s",
                 Py_TYPE(value)->tp_name);
    return -1;
}

void ParamSet::clear()
{
    for (Py_buffer &view : views)
        PyBuffer_Release(&view);
    views.clear();
    for (PyObject *o : owned)
        Py_DECREF(o);
    owned.clear();
    /* The vectors keep their storage (and each text its buffer) for the next parameter set:
       executemany binds one set after the other. */
    for (std::string &text : texts)
        text.clear();
}

int appendCopyValue(PyObject *value, std::string *row)
{
    if (value == Py_None) {
        row->append("\\N");
        return 0;
    }
    std::string text;
    if (PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value)) {
        Py_buffer view;
        if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0)
            return -1;
        /* bytea's hex input form: \x and two digits a byte. */
        static const char digits[] = "0123456789abcdef";
        text.reserve(2 + 2 * static_cast<size_t>(view.len));
        text.append("\\x");
        const unsigned char *bytes = static_cast<const unsigned char *>(view.buf);
        for (Py_ssize_t i = 0; i < view.len; ++i) {
            text.push_back(digits[bytes[i] >> 4]);
            text.push_back(digits[bytes[i] & 15]);
        }
        PyBuffer_Release(&view);
    } else {
        uint64_t type;
        if (textOf(value, &text, &type) < 0)
            return -1;
    }
    zconvert::appendCopyField(row, text.data(), text.size());
    return 0;
}

int paramsInit()
{
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr ? 0 : -1;
}

namespace {

/* bindParams on the items of a sequence from PySequence_Fast. Every container a value is
   recorded in has its room before the value is taken, so that a std::bad_alloc leaves
   nothing behind that ParamSet::clear does not release. */
int bindSequence(PyObject *sequence, ParamSet *out)
{
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
    out->types.resize(static_cast<size_t>(n));
    out->values.resize(static_cast<size_t>(n));
    out->lengths.resize(static_cast<size_t>(n));
    out->formats.resize(static_cast<size_t>(n));
    out->texts.resize(static_cast<size_t>(n));
    out->views.reserve(static_cast<size_t>(n));
    out->owned.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *value = PySequence_Fast_GET_ITEM(sequence, i);
        size_t k = static_cast<size_t>(i);
        out->formats[k] = 0;
        if (value == Py_None) {
            out->types[k] = ztype::kUnspecified;
            out->values[k] = nullptr;
            out->lengths[k] = 0;
            continue;
        }
        if (PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value)) {
            Py_buffer view;
            if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) {
                /* A view that is not contiguous: take a contiguous copy of its bytes. */
                PyErr_Clear();
                PyObject *copy = PyBytes_FromObject(value);
                if (copy == nullptr || PyObject_GetBuffer(copy, &view, PyBUF_SIMPLE) < 0) {
                    Py_XDECREF(copy);
                    return -1;
                }
                out->owned.push_back(copy);
            }
            if (view.len > INT32_MAX) {
                PyBuffer_Release(&view);
                raiseValueTooLarge();
                return -1;
            }
            out->views.push_back(view);
            out->types[k] = ztype::kVarbinary;
            out->values[k] = static_cast<const char *>(view.buf);
            out->lengths[k] = static_cast<int>(view.len);
            out->formats[k] = 1;
            continue;
        }
        if (textOf(value, &out->texts[k], &out->types[k]) < 0)
            return -1;
        if (out->texts[k].size() > INT32_MAX) {
            raiseValueTooLarge();
            return -1;
        }
    }
    /* The texts are final now: point at them. */
    for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
        if (out->formats[k] == 0 && out->types[k] != ztype::kUnspecified) {
            out->values[k] = out->texts[k].data();
            out->lengths[k] = static_cast<int>(out->texts[k].size());
        } else if (out->formats[k] == 0 && PySequence_Fast_GET_ITEM(sequence, k) != Py_None) {
            out->values[k] = out->texts[k].data();
            out->lengths[k] = static_cast<int>(out->texts[k].size());
        }
    }
    return 0;
}

} // namespace

int bindParams(PyObject *params, ParamSet *out)
{
    out->clear();
    PyObject *sequence = PySequence_Fast(params, kNotASequence);
    if (sequence == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(classes.ProgrammingError, kNotASequence);
        }
        return -1;
    }
    int rc;
    try {
        rc = bindSequence(sequence, out);
    } catch (const std::bad_alloc &) {
        rc = -1;
        raiseNoMemory();
    }
    Py_DECREF(sequence);
    return rc;
}

} // namespace zembra
