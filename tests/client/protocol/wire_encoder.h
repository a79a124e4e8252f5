// Test helpers for the protocol parser: a small server-side message encoder written
// independently of the library's puts, and a driver that feeds a connection and records what
// the parser produced (results, notices) as text lines, so that runs can be compared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/result.h"
#include "protocol/dispatch.h"

namespace wire {

// Body builder: big-endian integers, NUL-terminated strings, raw bytes.
struct Body {
    std::string bytes;
    Body &i8(int v) { bytes.push_back(static_cast<char>(v)); return *this; }
    Body &i16(int v) { return i8((v >> 8) & 0xff).i8(v & 0xff); }
    Body &i32(int64_t v)
    {
        uint32_t u = static_cast<uint32_t>(v);
        return i8(u >> 24).i8((u >> 16) & 0xff).i8((u >> 8) & 0xff).i8(u & 0xff);
    }
    Body &i64(int64_t v)
    {
        uint64_t u = static_cast<uint64_t>(v);
        return i32(static_cast<int64_t>(u >> 32)).i32(static_cast<int64_t>(u & 0xffffffffu));
    }
    Body &str(const std::string &s) { bytes += s; bytes.push_back('\0'); return *this; }
    Body &raw(const std::string &s) { bytes += s; return *this; }
};

// A framed message: type byte, length word (itself plus body), body.
inline std::string message(char type, const Body &body = Body())
{
    Body framed;
    framed.i8(type).i32(static_cast<int64_t>(body.bytes.size()) + 4).raw(body.bytes);
    return framed.bytes;
}

// A message with a length word of the caller's choice (for desynchronised streams).
inline std::string messageWithLength(char type, int32_t length, const std::string &body)
{
    Body framed;
    framed.i8(type).i32(length).raw(body);
    return framed.bytes;
}

inline std::string commandComplete(const std::string &tag) { return message('C', Body().str(tag)); }
inline std::string readyForQuery(char status) { return message('Z', Body().i8(status)); }
inline std::string parameterStatus(const std::string &name, const std::string &value)
{
    return message('S', Body().str(name).str(value));
}

// A data row of text values; a null value (nullptr) is written as length -1.
struct Value {
    bool isNull;
    std::string text;
    Value(const char *s) : isNull(s == nullptr), text(s ? s : "") {}
    Value(const std::string &s) : isNull(false), text(s) {}
};
inline std::string dataRow(const std::vector<Value> &values)
{
    Body b;
    b.i16(static_cast<int>(values.size()));
    for (const Value &v : values) {
        if (v.isNull) {
            b.i32(-1);
        } else {
            b.i32(static_cast<int64_t>(v.text.size())).raw(v.text);
        }
    }
    return message('D', b);
}

// Report fields as (code, text) pairs, ended by the zero byte.
inline std::string report(char type, const std::vector<std::pair<char, std::string>> &fields)
{
    Body b;
    for (const auto &f : fields)
        b.i8(f.first).str(f.second);
    b.i8(0);
    return message(type, b);
}

// One column of a row description.
struct Column {
    std::string name;
    int64_t tableId = 0;
    std::string tableText1, tableText2;
    int columnNumber = 0;
    int64_t typeId = 25;       // with typeIndex >= 0 (3.4 on) the reference is an index instead
    int typeIndex = -1;
    int typeSize = -1;
    int nullable = 1;
    int flag = 0;
    int32_t modifier = -1;
    int format = 0;
};

// A row description in the layout of the given protocol version (major << 16 | minor).
inline std::string rowDescription(unsigned version, const std::vector<Column> &columns,
                                  const std::vector<std::pair<int32_t, std::string>> &types = {})
{
    Body b;
    b.i16(static_cast<int>(columns.size()));
    if (version > 0x30003 && !columns.empty()) {
        b.i32(static_cast<int64_t>(types.size()));
        for (const auto &t : types)
            b.i32(t.first).str(t.second);
    }
    for (const Column &c : columns) {
        b.str(c.name);
        if (version > 0x30000) {
            b.i64(c.tableId);
            if (c.tableId != 0)
                b.str(c.tableText1).str(c.tableText2);
            b.i16(c.columnNumber);
            if (version > 0x30003) {
                if (c.typeIndex >= 0)
                    b.i8(1).i32(c.typeIndex);
                else
                    b.i8(0).i32(c.typeId);
            } else {
                b.i32(c.typeId);
            }
            b.i16(c.typeSize).i16(c.nullable);
            if (version > 0x30001)
                b.i16(c.flag);
            b.i32(c.modifier).i16(c.format);
        } else {
            b.i32(c.tableId).i16(c.columnNumber).i32(c.typeId).i16(c.typeSize);
            b.i32(c.modifier).i16(c.format);
        }
    }
    return message('T', b);
}

inline std::vector<Column> textColumns(const std::vector<std::string> &names)
{
    std::vector<Column> cols;
    for (const std::string &n : names) {
        Column c;
        c.name = n;
        cols.push_back(c);
    }
    return cols;
}

// ---- Recording what the parser produced ----

inline std::string describeResult(const PGqueryResult *res)
{
    std::string s = PQstatusName(PQgetResultStatus(res));
    s += " tag=" + std::string(res->commandTag);
    if (res->columnCount > 0) {
        s += " cols=";
        for (int c = 0; c < res->columnCount; ++c)
            s += std::string(c ? "," : "") +
                 (res->columnDescs && res->columnDescs[c].name ? res->columnDescs[c].name : "?");
    }
    for (int r = 0; r < res->rowCount; ++r) {
        s += " [";
        for (int c = 0; c < res->columnCount; ++c) {
            const FieldValue &v = res->rows[r][c];
            s += std::string(c ? "|" : "") + (v.length < 0 ? "NULL" : std::string(v.data, v.length));
        }
        s += "]";
    }
    if (res->errorText != nullptr)
        s += " error=" + std::string(res->errorText);
    for (const PGqueryResult *d = res->nextDescription; d != nullptr; d = d->nextDescription)
        s += " desc=" + std::string(d->commandTag);
    return s;
}

// Notice receiver that appends "notice: <text>" to a std::vector<std::string>.
inline void recordNotice(void *arg, const PGqueryResult *res)
{
    static_cast<std::vector<std::string> *>(arg)->push_back(
        "notice: " + std::string(PQgetResultErrorText(res)));
}

// Dispatches what the input holds, taking each ready result the way the command layer does,
// until the parser needs more input or the exchange is idle again.
inline void pump(PGconn *conn, std::vector<std::string> &log)
{
    for (;;) {
        pqDispatchMessages(conn);
        if (conn->queryState != QUERY_READY)
            return;
        PGqueryResult *res = pqTakeCurrentResult(conn);
        log.push_back(describeResult(res));
        PQfreeResult(res);
        conn->queryState = QUERY_BUSY;
    }
}

}  // namespace wire
