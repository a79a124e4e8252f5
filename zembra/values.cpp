/*
 * values.cpp — one column value from the server's text form to a Python object, chosen by
 * the server's type id (or by a converter the caller registered for it). Dates, times and
 * intervals are parsed by the shared convert/ routines; a value Python cannot hold (an
 * infinite date, a year outside 1-9999, a 24:00 time) raises DataError for that value.
 */
#include "zembra/zembra_ext.h"

#include <datetime.h>

#include <string.h>

#include "convert/datetime_text.h"
#include "convert/number_text.h"
#include "convert/type_ids.h"

namespace zembra {

namespace {

// Turns the text of each field in a row into a Python object. makeColumn picks a kind for a column
// ahead of time; convertRow switches on that kind for each value and passes types without a path
// of their own to convertValue, which switches on the type id. Each conversion gives back a new
// reference, or nullptr with an exception set, which makes convertRow drop the whole row.
// valuesInit must run first: the date and time conversions need the datetime C API, and zoneFor
// needs utc. The cached zone is shared by all calls, which run with the interpreter lock held.
PyObject *utc;
PyObject *lastZone;      /* the time zone of the last offset seen, for reuse */
int lastZoneOffset;

// Sets DataError with the offending text in the message and returns nullptr, so callers can return
// its result directly. Decoding with "replace" keeps a malformed byte from hiding the real error
// behind a decoding error.
PyObject *dataError(const char *what, const char *text, int length)
{
    PyObject *value = PyUnicode_DecodeUTF8(text, length, "replace");
    if (value != nullptr) {
        PyErr_Format(classes.DataError, "%s value out of range or invalid: %U", what, value);
        Py_DECREF(value);
    }
    return nullptr;
}

// Returns a new reference to the zone for an offset in seconds. One entry is enough of a cache
// while neighbouring rows share an offset; a different offset replaces it.
PyObject *zoneFor(int offsetSeconds)
{
    if (offsetSeconds == 0) {
        Py_INCREF(utc);
        return utc;
    }
    if (lastZone != nullptr && lastZoneOffset == offsetSeconds) {
        Py_INCREF(lastZone);
        return lastZone;
    }
    // timedelta normalises a negative offset itself: -18000 seconds becomes -1 day and 68400
    // seconds.
    PyObject *delta = PyDelta_FromDSU(0, offsetSeconds, 0);
    if (delta == nullptr)
        return nullptr;
    PyObject *zone = PyTimeZone_FromOffset(delta);
    Py_DECREF(delta);
    if (zone == nullptr)
        return nullptr;
    // The cache takes over the reference just created, so the caller needs a second one, added
    // below.
    Py_XSETREF(lastZone, zone);
    lastZoneOffset = offsetSeconds;
    Py_INCREF(zone);
    return zone;
}

PyObject *convertInteger(const char *text, int length)
{
    long value;
    if (zconvert::smallInteger(text, static_cast<size_t>(length), &value))
        return PyLong_FromLong(value);
    // Reached when smallInteger declines the text. This call makes an integer of any size, but
    // takes no length, so it relies on the NUL behind the value.
    return PyLong_FromString(text, nullptr, 10);
}

PyObject *convertFloat(const char *text, int length)
{
    double value;
    if (zconvert::plainDecimal(text, static_cast<size_t>(length), &value))
        return PyFloat_FromDouble(value);
    char *end = nullptr;
    value = PyOS_string_to_double(text, &end, nullptr);
    // -1.0 is also a legitimate value, so only a pending exception tells a failure apart from it.
    if (value == -1.0 && PyErr_Occurred())
        return nullptr;
    // Parsing stops at the first character that does not belong to a number; anything left over
    // makes the value invalid.
    if (end != text + length)
        return dataError("float", text, length);
    return PyFloat_FromDouble(value);
}

PyObject *convertDate(const char *text, int length)
{
    zconvert::DateFields d;
    // parseDate is given no length, so the check for exactly 10 characters, as in 2024-01-31, has
    // to come first.
    if (length != 10 || !zconvert::parseDate(text, &d))
        return dataError("date", text, length);
    return PyDate_FromDate(d.year, d.month, d.day);
}

PyObject *convertTime(const char *text, int length, bool zoned)
{
    size_t clock = static_cast<size_t>(length);
    int offset = 0;
    // Cuts the offset off the end: clock becomes the length of the part before it, so for
    // 12:30:00+02 only the first 8 characters go to parseTimeText. A result of 0 means that no
    // valid split was found.
    if (zoned && (clock = zconvert::splitZoneOffset(text, clock, &offset)) == 0)
        return dataError("time", text, length);
    zconvert::TimeFields t;
    if (!zconvert::parseTimeText(text, clock, &t))
        return dataError("time", text, length);
    if (!zoned)
        return PyTime_FromTime(t.hour, t.minute, t.second, t.microsecond);
    PyObject *zone = zoneFor(offset);
    if (zone == nullptr)
        return nullptr;
    // PyTime_FromTime has no zone argument, hence the direct call through the API table.
    PyObject *value = PyDateTimeAPI->Time_FromTime(t.hour, t.minute, t.second, t.microsecond,
                                                   zone, PyDateTimeAPI->TimeType);
    Py_DECREF(zone);
    return value;
}

PyObject *convertTimestamp(const char *text, int length, bool zoned)
{
    size_t stamp = static_cast<size_t>(length);
    int offset = 0;
    if (zoned && (stamp = zconvert::splitZoneOffset(text, stamp, &offset)) == 0)
        return dataError("timestamp", text, length);
    zconvert::DateFields d;
    zconvert::TimeFields t;
    if (!zconvert::parseTimestampText(text, stamp, &d, &t))
        return dataError("timestamp", text, length);
    if (!zoned)
        return PyDateTime_FromDateAndTime(d.year, d.month, d.day, t.hour, t.minute, t.second,
                                          t.microsecond);
    PyObject *zone = zoneFor(offset);
    if (zone == nullptr)
        return nullptr;
    PyObject *value = PyDateTimeAPI->DateTime_FromDateAndTime(
        d.year, d.month, d.day, t.hour, t.minute, t.second, t.microsecond, zone,
        PyDateTimeAPI->DateTimeType);
    // The new datetime holds its own reference to the zone, so this one is released whether or not
    // the call succeeded.
    Py_DECREF(zone);
    return value;
}

PyObject *convertInterval(const char *text, int length)
{
    zconvert::IntervalFields f;
    if (!zconvert::parseInterval(text, static_cast<size_t>(length), &f))
        return dataError("interval", text, length);
    /* days + microseconds, normalised by timedelta; beyond its range it overflows. */
    int64_t seconds = f.microseconds / 1000000;
    // Division truncates toward zero, so the parts keep the sign of the whole. With 1 day and
    // -90061500000 microseconds, seconds is -90061 and micros -500000; then days becomes 0 and
    // seconds -3661, which timedelta stores as -1 day, 82738 seconds and 500000 microseconds.
    int64_t micros = f.microseconds % 1000000;
    int64_t days = f.days + seconds / 86400;
    seconds %= 86400;
    // Must precede the cast to int below, which could otherwise cut a huge day count down to a
    // plausible one.
    if (days > 999999999 || days < -999999999)
        return dataError("interval", text, length);
    PyObject *value = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds),
                                      static_cast<int>(micros));
    // Still possible at the edge: -999999999 days with negative seconds passes the check above but
    // lies below timedelta's minimum.
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return dataError("interval", text, length);
    }
    return value;
}

PyObject *convertNumeric(const char *text, int length)
{
    PyObject *string = PyUnicode_FromStringAndSize(text, length);
    if (string == nullptr)
        return nullptr;
    // Decimal built from a string keeps every digit and trailing zeros, which a detour through
    // float would lose.
    PyObject *value = PyObject_CallOneArg(classes.decimalType, string);
    Py_DECREF(string);
    return value;
}

PyObject *convertText(const char *text, int length)
{
    PyObject *value = PyUnicode_DecodeUTF8(text, length, nullptr);
    // Only a decoding failure is turned into DataError; others, such as MemoryError, pass through
    // unchanged.
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        return raise(classes.DataError, "text value is not valid UTF-8");
    }
    return value;
}

// ORs all bytes together and tests the high bits once at the end. An 11-byte text takes one 8-byte
// word and three single bytes.
bool isAscii(const char *text, size_t length)
{
    uint64_t seen = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        // memcpy because text + i need not be aligned for a uint64_t.
        memcpy(&word, text + i, 8);
        seen |= word;
    }
    for (; i < length; ++i)
        seen |= static_cast<unsigned char>(text[i]);
    return (seen & 0x8080808080808080ULL) == 0;
}

/* Text as the decoder makes it: an ASCII text is copied into a new compact string at once
   (the empty and one-character texts still go to the decoder, which shares its cached
   strings for them). */
inline PyObject *textValue(const char *text, int length)
{
    if (length > 1 && isAscii(text, static_cast<size_t>(length))) {
        // A maximum character of 127 gives one byte per character, so the bytes can be copied in
        // as they are; PyUnicode_New has already written the terminator.
        PyObject *value = PyUnicode_New(length, 127);
        if (value != nullptr)
            memcpy(PyUnicode_1BYTE_DATA(value), text, static_cast<size_t>(length));
        return value;
    }
    return convertText(text, length);
}

PyObject *convertWithConverter(const Column &column, const char *data, int length)
{
    // Binary columns hand the converter bytes, others a str. With surrogateescape an undecodable
    // byte such as 0xE9 arrives as U+DCE9 instead of failing.
    PyObject *text = column.typeId == ztype::kVarbinary
                         ? PyBytes_FromStringAndSize(data, length)
                         : PyUnicode_DecodeUTF8(data, length, "surrogateescape");
    if (text == nullptr)
        return nullptr;
    PyObject *value = PyObject_CallOneArg(column.converter, text);
    Py_DECREF(text);
    return value;
}

} // namespace

int valuesInit()
{
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr)
        return -1;
    // The macro yields a borrowed reference, so one is taken to keep it for the life of the
    // module.
    utc = PyDateTime_TimeZone_UTC;
    Py_INCREF(utc);
    return 0;
}

// A registered converter wins over the type id. The Column stores the pointer without adding a
// reference and has no destructor, so whoever holds the Column must release it.
Column makeColumn(uint64_t typeId, PyObject *converter)
{
    ValueKind kind = ValueKind::Other;
    if (converter != nullptr)
        kind = ValueKind::Converter;
    else if (typeId == ztype::kInteger)
        kind = ValueKind::Integer;
    else if (typeId == ztype::kFloat)
        kind = ValueKind::Float;
    else if (typeId == ztype::kChar || typeId == ztype::kVarchar)
        kind = ValueKind::Text;
    else if (typeId == ztype::kDate)
        kind = ValueKind::Date;
    else if (typeId == ztype::kTimestamp)
        kind = ValueKind::Timestamp;
    return Column{typeId, converter, kind};
}

// Expects a non-NULL value; convertRow handles NULL before calling. Unknown type ids come back as
// text.
PyObject *convertValue(const Column &column, const char *data, int length)
{
    if (column.converter != nullptr)
        return convertWithConverter(column, data, length);
    switch (column.typeId) {
    case ztype::kBoolean:
        return PyBool_FromLong(length > 0 && data[0] == 't');
    case ztype::kInteger:
        return convertInteger(data, length);
    case ztype::kFloat:
        return convertFloat(data, length);
    case ztype::kDate:
        return convertDate(data, length);
    case ztype::kTime:
        return convertTime(data, length, false);
    case ztype::kTimeTz:
        return convertTime(data, length, true);
    case ztype::kTimestamp:
        return convertTimestamp(data, length, false);
    case ztype::kTimestampTz:
        return convertTimestamp(data, length, true);
    case ztype::kInterval:
        return convertInterval(data, length);
    case ztype::kNumeric:
        return convertNumeric(data, length);
    case ztype::kVarbinary:
        return PyBytes_FromStringAndSize(data, length);
    case ztype::kChar:
    case ztype::kVarchar:
    default:
        return textValue(data, length);
    }
}

PyObject *convertRow(const Column *columns, const RowValue *values, int count)
{
    // The slots start out NULL, so a partly filled row can be released on failure. For count 0
    // this is the interpreter's shared empty tuple, which the untracking below leaves alone.
    PyObject *row = PyTuple_New(count);
    if (row == nullptr)
        return nullptr;
    /* Only a registered converter can return a container: the built-in conversions make
       numbers, strings, bytes and date and time values. */
    bool holdsContainers = false;
    for (int i = 0; i < count; ++i) {
        const char *data = values[i].data;
        int length = values[i].length;
        const Column &column = columns[i];
        PyObject *value;
        // A negative length marks NULL, while 0 is an empty value. Testing it first means that
        // converters are not called for NULL.
        if (length < 0) {
            value = Py_NewRef(Py_None);
        } else {
            switch (column.kind) {
            case ValueKind::Integer:
                value = convertInteger(data, length);
                break;
            case ValueKind::Float:
                value = convertFloat(data, length);
                break;
            case ValueKind::Text:
                value = textValue(data, length);
                break;
            case ValueKind::Date:
                value = convertDate(data, length);
                break;
            case ValueKind::Timestamp:
                value = convertTimestamp(data, length, false);
                break;
            case ValueKind::Converter:
                value = convertWithConverter(column, data, length);
                // One collectable object from a converter is enough to keep the row tracked, since
                // a cycle could run through it.
                holdsContainers = holdsContainers || (value != nullptr && PyObject_IS_GC(value));
                break;
            default:
                value = convertValue(column, data, length);
                break;
            }
            if (value == nullptr) {
                Py_DECREF(row);
                return nullptr;
            }
        }
        // Hands the reference over to the tuple, so value is not released here.
        PyTuple_SET_ITEM(row, i, value);
    }
    /* A tuple of plain values can never be part of a reference cycle; untracking it now
       keeps a million fetched rows from being walked by every collection while the rows
       pile up. */
    if (count > 0 && !holdsContainers)
        PyObject_GC_UnTrack(row);
    return row;
}

} // namespace zembra
