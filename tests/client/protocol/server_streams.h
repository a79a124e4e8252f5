// Valid server answers, built with the independent encoder, that the robustness tests and the
// fuzz seeds start from: one stream per kind of exchange, in the layout of a given protocol
// version (major << 16 | minor).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client/protocol/wire_encoder.h"

namespace robust {

using wire::Body;
using wire::message;

// Columns of every layout feature: a table id with its texts, a type through the type table
// (from 3.4 on), a binary column.
inline std::vector<wire::Column> mixedColumns(unsigned version)
{
    std::vector<wire::Column> cols = wire::textColumns({"id", "name", "blob"});
    cols[0].tableId = 4096;
    cols[0].tableText1 = "public";
    cols[0].tableText2 = "people";
    cols[0].columnNumber = 1;
    if (version > 0x30003)
        cols[0].typeIndex = 1;
    cols[1].typeId = 1043;
    cols[2].typeId = 17;
    cols[2].format = 1;
    cols[2].flag = 1;
    return cols;
}

inline const std::vector<std::pair<int32_t, std::string>> kTypeTable = {{23, "int4"},
                                                                        {20, "int8"}};

inline std::string errorReport(char type, const std::string &message)
{
    return wire::report(type, {{'S', type == 'E' ? "ERROR" : "NOTICE"},
                               {'V', "ERROR"},
                               {'C', "42P01"},
                               {'M', message},
                               {'D', "some detail"},
                               {'H', "a hint"},
                               {'P', "15"},
                               {'W', "context"},
                               {'F', "parse.c"},
                               {'L', "120"},
                               {'R', "parserOpenTable"}});
}

// What follows authentication: parameter reports, the backend key, a notice, ready.
inline std::string startupAnswer()
{
    std::string s;
    s += wire::parameterStatus("server_version", "11.0.1");
    s += wire::parameterStatus("client_encoding", "UTF8");
    s += message('K', Body().i32(4711).i32(-12345));
    s += errorReport('N', "starting");
    s += wire::readyForQuery('I');
    return s;
}

// Two result sets, a notice, a notification, an error and ready-for-query.
inline std::string queryAnswer(unsigned version)
{
    std::string s;
    s += wire::rowDescription(version, mixedColumns(version), kTypeTable);
    s += wire::dataRow({"1", "alpha", std::string("\0\1\2", 3)});
    s += wire::dataRow({"2", nullptr, ""});
    s += wire::dataRow({"3", std::string(300, 'x'), "z"});
    s += wire::commandComplete("SELECT 3");
    s += errorReport('N', "table is old");
    s += message('A', Body().i32(4711).str("jobs").str("new"));
    s += wire::rowDescription(version, wire::textColumns({"n"}));
    s += wire::dataRow({"x"});
    s += wire::commandComplete("SELECT 1");
    s += message('I');
    s += errorReport('E', "no such table");
    s += wire::readyForQuery('E');
    return s;
}

// An extended-query exchange: parse, parameter and command descriptions, bind, rows, a
// suspended portal, close.
inline std::string extendedAnswer(unsigned version)
{
    Body params;
    params.i16(2);
    if (version > 0x30003)
        params.i32(2).i32(23).str("int4").i32(25).str("text");
    for (int i = 0; i < 2; ++i) {
        if (version > 0x30003)
            params.i8(i == 0 ? 1 : 0).i32(i == 0 ? 1 : 25);  // through the table, then direct
        else
            params.i32(23);
        if (version > 0x30001)
            params.i32(7).i16(1);
    }
    std::string s;
    s += message('1');
    s += message('t', params);
    s += message('m', Body().str("INSERT").i16(1).str("insert into t values ($1, $2)"));
    s += wire::rowDescription(version, mixedColumns(version), kTypeTable);
    s += message('2');
    s += wire::dataRow({"7", "seven", "\x07"});
    s += message('s');
    s += message('n');
    s += message('3');
    s += wire::commandComplete("INSERT 0 1");
    s += wire::readyForQuery('T');
    return s;
}

// A statement description: parameters, columns, the command description, ready.
inline std::string describeAnswer(unsigned version)
{
    Body params;
    params.i16(1);
    if (version > 0x30003)
        params.i32(1).i32(23).str("int4").i8(1).i32(0);
    else
        params.i32(23);
    if (version > 0x30001)
        params.i32(0).i16(0);
    std::string s;
    s += message('t', params);
    s += wire::rowDescription(version, mixedColumns(version), kTypeTable);
    s += message('m', Body().str("SELECT").i16(0).str("select * from people where id = $1"));
    s += wire::readyForQuery('I');
    return s;
}

// COPY FROM STDIN: the COPY response, then (after the client's data) the end.
inline std::string copyInAnswer()
{
    std::string s;
    s += message('G', Body().i8(0).i16(2).i16(0).i16(1));
    s += wire::commandComplete("COPY 2");
    s += wire::readyForQuery('I');
    return s;
}

// COPY data as read in the COPY OUT state: lines, an empty message, a line across two
// messages, then the command's completion, which ends the data.
inline std::string copyOutData()
{
    std::string s;
    s += message('d', Body().raw("1\talpha\n"));
    s += message('d', Body());
    s += message('d', Body().raw("2\tbe"));
    s += message('d', Body().raw("ta\n"));
    s += wire::commandComplete("COPY 2");
    s += wire::readyForQuery('I');
    return s;
}

// An information request answered with rows, then the closing information message.
inline std::string infoAnswer(unsigned version)
{
    std::string s;
    s += wire::rowDescription(version, wire::textColumns({"key", "value"}));
    s += wire::dataRow({"a", "1"});
    s += message('_', Body().i32(3).i32(1).i64(99));
    s += wire::dataRow({"b", "2"});
    s += message('_', Body().i32(3).i32(0).i64(-1));
    s += wire::readyForQuery('I');
    return s;
}

// A COPY LOCAL exchange as the server drives it.
inline std::string bulkLoadAnswer()
{
    std::string s;
    s += message('F', Body().i16(2).str("/tmp/a*.csv").str("/tmp/b.csv").str("/tmp/exc").str("/tmp/rej"));
    s += message('H', Body().str("/tmp/a1.csv"));
    s += message('O', Body().str("/tmp/exc").i32(5).raw("bad\n\n"));
    s += message('J');
    s += message('G', Body().i8(0).i16(0));
    s += message('J');
    s += message('c');
    s += wire::commandComplete("COPY 10");
    s += wire::readyForQuery('I');
    return s;
}

// A function-call answer: a notice, the result, ready.
inline std::string functionAnswer(bool integer)
{
    std::string s;
    s += errorReport('N', "calling");
    s += wire::parameterStatus("TimeZone", "UTC");
    if (integer)
        s += message('V', Body().i32(4).i32(123456));
    else
        s += message('V', Body().i32(5).raw("bytes"));
    s += wire::readyForQuery('I');
    return s;
}

struct NamedStream {
    const char *name;
    std::string bytes;
    int queryKind;
    bool copyOut;
};

// Every dispatcher stream for one protocol version.
inline std::vector<NamedStream> dispatcherStreams(unsigned version)
{
    return {
        {"startup", startupAnswer(), KIND_SIMPLE, false},
        {"query", queryAnswer(version), KIND_SIMPLE, false},
        {"extended", extendedAnswer(version), KIND_EXTENDED, false},
        {"describe", describeAnswer(version), KIND_DESCRIBE, false},
        {"copy-in", copyInAnswer(), KIND_SIMPLE, false},
        {"copy-out", copyOutData(), KIND_SIMPLE, true},
        {"info", infoAnswer(version), KIND_INFO_REQUEST, false},
        {"bulk-load", bulkLoadAnswer(), KIND_SIMPLE, false},
    };
}

// Answers to the start-up packet, each ending with the start-up answer after the request
// that lets the client in.
inline std::vector<std::pair<const char *, std::string>> authenticationStreams()
{
    auto request = [](int32_t code, const Body &payload = Body()) {
        return message('R', Body().i32(code).raw(payload.bytes));
    };
    const std::string ok = request(AUTH_CODE_OK) + startupAnswer();
    return {
        {"md5", request(AUTH_CODE_MD5, Body().raw("salt").i32(4).raw("user")) + ok},
        {"sha512",
         request(AUTH_CODE_SHA512, Body().raw("salt").i32(16).raw("0123456789abcdef")) + ok},
        {"cleartext", errorReport('N', "hello") + request(AUTH_CODE_CLEARTEXT) + ok},
        {"crypt", request(AUTH_CODE_CRYPT, Body().raw("ab")) + ok},
        {"trust", ok},
        {"refused", errorReport('E', "password authentication failed")},
        {"old-style-error", std::string("E") + "no such database" + std::string(1, '\0')},
        {"unknown-method", request(12)},
    };
}

// A COPY LOCAL answer naming files under dir: the verification request, each file asked
// for with a block for the exceptions file, the end of the load and its result. With stdin,
// the standard-input form: one batch started by 'G'.
inline std::string bulkLoadStream(const std::string &dir, bool stdinLoad)
{
    std::string s;
    const std::string exc = dir + "/exc", rej = dir + "/rej";
    if (stdinLoad) {
        s += message('F', Body().i16(0).str(exc).str(rej));
        s += message('G', Body().i8(0).i16(0));
        s += message('O', Body().str(rej).i32(4).raw("3,x\n"));
        s += message('J');
    } else {
        s += message('F', Body().i16(2).str(dir + "/a*.csv").str(dir + "/b.csv").str(exc).str(rej));
        for (const char *name : {"a1.csv", "a2.csv", "b.csv"}) {
            s += message('H', Body().str(dir + "/" + name));
            s += message('O', Body().str(exc).i32(6).raw("bad,1\n"));
            s += message('O', Body().str("").i32(0));
            s += message('J');
        }
        s += message('c');
    }
    s += wire::commandComplete("COPY 4");
    s += wire::readyForQuery('I');
    return s;
}

}  // namespace robust
