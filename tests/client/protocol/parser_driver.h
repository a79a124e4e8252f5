// Drives the protocol parser with an arbitrary server byte stream the way the command layer
// does, and checks what it produced: the stream is fed straight into the input of a
// connection that has no socket (whole or in chunks), the dispatcher runs after every piece,
// each ready result is taken, COPY states and bulk-load hand-overs are answered, and at the
// end the blocking calls run on what is left: with no socket to wait on, a call that needs
// more input fails at once, as at the end of the stream. What the client would send is
// dropped. Every result is read through the public accessors. Used by the robustness tests
// and the fuzz harness; no gtest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connect/connection.h"
#include "core/conn.h"
#include "core/result.h"
#include "exec/commands.h"
#include "exec/function_call.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "io/socket_io.h"
#include "zembra_client.h"

namespace robust {

// How the connection is set up before the stream arrives.
struct ParserSetup {
    unsigned protocolVersion = 0x30006;
    int queryKind = KIND_SIMPLE;
    enum Mode { Collect, RowLimit, ByteLimit, RowCallback };
    Mode mode = Collect;
    bool trace = false;          // a trace stream (to /dev/null) switches the readers to the gets
    bool startIdle = false;      // the stream arrives while no command runs
    bool startCopyOut = false;   // the stream arrives while COPY OUT data is read
    bool partialLines = false;   // COPY OUT read with the line reader instead of whole messages
    bool presetResult = false;   // a current result with rows, as an information request or a
                                 // continued batch has
    size_t chunk = 0;            // feed the stream in pieces of this size (0: whole)
};

inline const char *modeName(ParserSetup::Mode mode)
{
    switch (mode) {
    case ParserSetup::Collect: return "collect";
    case ParserSetup::RowLimit: return "row-limit";
    case ParserSetup::ByteLimit: return "byte-limit";
    default: return "row-callback";
    }
}

// Where the checks leave what they read, so that the reads are not optimised away.
inline volatile unsigned readSink;

// Reads every byte of a value so that the sanitizer sees any access outside it.
inline unsigned touch(const char *data, int length)
{
    unsigned sum = 0;
    for (int i = 0; i < length; ++i)
        sum += static_cast<unsigned char>(data[i]);
    return sum;
}

// Checks one result through the public accessors; an empty text when it is sound.
inline std::string inspectResult(const PGqueryResult *res)
{
    if (res == nullptr)
        return "";
    unsigned sum = 0;
    ExecStatusType status = PQgetResultStatus(res);
    if (static_cast<int>(status) < PGRES_EMPTY_QUERY || status > PGRES_FATAL_ERROR)
        return "status out of range";
    sum += touch(PQstatusName(status), static_cast<int>(strlen(PQstatusName(status))));
    if (const char *text = PQgetResultErrorText(res))
        sum += touch(text, static_cast<int>(strlen(text)));
    for (const char *code = "SCMDHPWRFLVqx"; *code; ++code) {
        if (const char *field = PQgetReportField(res, *code))
            sum += touch(field, static_cast<int>(strlen(field)));
    }
    if (strnlen(PQcommandTag(res), 40) >= 40)
        return "command tag not terminated";
    sum += touch(PQinsertedIdText(res), static_cast<int>(strlen(PQinsertedIdText(res))));
    sum += static_cast<unsigned>(PQinsertedId(res));
    sum += touch(PQaffectedRows(res), static_cast<int>(strlen(PQaffectedRows(res))));
    sum += static_cast<unsigned>(PQallBinary(res) + PQcopyMessageType(res) + PQcopyMessageLength(res));

    const int rows = PQrowCount(res);
    const int columns = PQcolumnCount(res);
    if (rows < 0 || columns < 0)
        return "negative row or column count";
    if (columns > 0 && res->columnDescs == nullptr)
        return "columns without a column array";
    if (rows > res->rowSlots)
        return "more rows than row slots";
    for (int c = 0; c < columns; ++c) {
        // The columns of a COPY response carry only their format codes.
        const char *name = PQcolumnName(res, c);
        bool copy = status == PGRES_COPY_IN || status == PGRES_COPY_OUT;
        if (name == nullptr && !copy)
            return "column without a name";
        if (name != nullptr)
            sum += touch(name, static_cast<int>(strlen(name)));
        if (const char *t = PQcolumnTableText1(res, c))
            sum += touch(t, static_cast<int>(strlen(t)));
        if (const char *t = PQcolumnTableText2(res, c))
            sum += touch(t, static_cast<int>(strlen(t)));
        sum += static_cast<unsigned>(PQcolumnTableId(res, c) + PQcolumnNumber(res, c) +
                                     PQcolumnFormat(res, c) + PQcolumnType(res, c) +
                                     PQcolumnSize(res, c) + PQcolumnModifier(res, c) +
                                     PQcolumnNullable(res, c) + PQcolumnFlag(res, c));
        if (name != nullptr)
            sum += static_cast<unsigned>(PQfindColumn(res, name));
    }
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const char *value = PQvalue(res, r, c);
            int length = PQvalueLength(res, r, c);
            if (value == nullptr || length < 0)
                return "bad value";
            if (!PQvalueIsNull(res, r, c)) {
                sum += touch(value, length + 1);
                if (value[length] != '\0')
                    return "value not terminated";
            }
        }
    }
    const int params = PQparamCount(res);
    if (params < 0 || (params > 0 && res->paramInfo == nullptr))
        return "parameters without descriptions";
    for (int p = 0; p < params; ++p)
        sum += static_cast<unsigned>(PQparamTypeId(res, p) + PQparamAttr(res, p) + PQparamFlag(res, p));
    const int descriptions = PQdescriptionCount(res);
    for (int d = 0; d < descriptions; ++d) {
        if (const char *tag = PQdescriptionTag(res, d))
            sum += touch(tag, static_cast<int>(strlen(tag)));
        if (const char *text = PQdescriptionText(res, d))
            sum += touch(text, static_cast<int>(strlen(text)));
        int n = PQdescriptionColumnCount(res, d);
        for (int c = 0; c < n; ++c) {
            if (const char *name = PQdescriptionColumnName(res, d, c))
                sum += touch(name, static_cast<int>(strlen(name)));
        }
        sum += static_cast<unsigned>(PQdescriptionFlag(res, d));
    }
    sum += static_cast<unsigned>(PQinfoWord1(res)) + static_cast<unsigned>(PQinfoWord2(res)) +
           static_cast<unsigned>(PQinfoValue(res));
    readSink = sum;
    return "";
}

class ParserRun {
  public:
    explicit ParserRun(const ParserSetup &setup) : setup(setup) {}

    ~ParserRun()
    {
        PQdisconnect(conn);
        if (traceFile != nullptr)
            fclose(traceFile);
    }
    ParserRun(const ParserRun &) = delete;
    ParserRun &operator=(const ParserRun &) = delete;

    // Feeds the stream and drives the exchange to its end. False with a reason in `failure`
    // when the parser stopped making progress or produced an unsound result.
    bool run(const std::string &stream)
    {
        if (!open())
            return false;
        size_t piece = setup.chunk == 0 ? stream.size() : setup.chunk;
        for (size_t at = 0; at < stream.size() && !lost; at += piece) {
            if (!feed(stream.data() + at, std::min(piece, stream.size() - at)) || !pump())
                return false;
        }
        if (!pump())
            return false;
        return finish();
    }

    std::string failure;
    PGconn *conn = nullptr;
    int results = 0;
    bool keepLog = false;        // record every result taken in `log`
    std::string log;

  private:

    static void rowCallback(void *arg, const RowValue *values, int count)
    {
        auto *self = static_cast<ParserRun *>(arg);
        for (int i = 0; i < count; ++i) {
            if (values[i].length < -1 || values[i].data == nullptr) {
                self->failure = "bad value handed to the row callback";
                continue;
            }
            if (values[i].length >= 0) {
                touch(values[i].data, values[i].length + 1);
                if (values[i].data[values[i].length] != '\0')
                    self->failure = "row callback value not terminated";
            }
        }
    }

    static void quietNotice(void *, const PGqueryResult *res)
    {
        const char *text = PQgetResultErrorText(res);
        touch(text, static_cast<int>(strlen(text)));
    }

    bool open()
    {
        conn = pqNewConnection();
        if (conn == nullptr) {
            failure = "set-up failed";
            return false;
        }
        conn->connState = CONN_READY;
        conn->protocolVersion = setup.protocolVersion;
        conn->pendingQueryKind = setup.queryKind;
        conn->queryState = setup.startIdle ? QUERY_IDLE : QUERY_BUSY;
        conn->noticeHandlers.receiver = quietNotice;
        conn->noticeHandlers.receiverArg = nullptr;
        switch (setup.mode) {
        case ParserSetup::Collect:
            conn->bufferingMode = BUFFER_BY_ROW_COUNT;
            conn->resultRowLimit = -1;
            break;
        case ParserSetup::RowLimit:
            conn->bufferingMode = BUFFER_BY_ROW_COUNT;
            conn->resultRowLimit = 2;
            break;
        case ParserSetup::ByteLimit:
            conn->bufferingMode = BUFFER_BY_BYTE_SIZE;
            conn->bufferByteLimit = 1;
            break;
        case ParserSetup::RowCallback:
            conn->bufferingMode = BUFFER_BY_ROW_COUNT;
            conn->resultRowLimit = -1;
            PQsetRowCallback(conn, rowCallback, this);
            break;
        }
        if (setup.trace) {
            traceFile = fopen("/dev/null", "w");
            if (traceFile != nullptr)
                PQstartTrace(conn, traceFile);
        }
        if (setup.presetResult && !setup.startIdle)
            presetRows();
        if (setup.startCopyOut && !setup.startIdle) {
            conn->queryState = QUERY_COPY_OUT;
            conn->copyFormat = 0;
        }
        return true;
    }

    // A TUPLES_OK result of two text columns and one row, current before the stream.
    void presetRows()
    {
        PGqueryResult *res = pqNewResult(conn, PGRES_TUPLES_OK);
        if (res == nullptr || pqAllocColumnDescs(res, 2) == nullptr) {
            PQfreeResult(res);
            return;
        }
        auto *row = static_cast<FieldValue *>(pqAllocInResult(res, 2 * sizeof(FieldValue), true));
        if (row != nullptr) {
            for (int c = 0; c < 2; ++c) {
                res->columnDescs[c].name = pqCopyStringIntoResult(res, c == 0 ? "a" : "b");
                row[c].data = pqCopyStringIntoResult(res, "v");
                row[c].length = 1;
            }
            if (pqAddRow(res, row) != 0) {
                PQfreeResult(res);  // no memory for the row: nothing is preset
                return;
            }
        }
        conn->currentResult.reset(res);
    }

    // One piece of the stream, as one receive would bring it.
    bool feed(const char *bytes, size_t length)
    {
        if (pqInputFeed(conn, bytes, length) == 0)
            return true;
        failure = "set-up failed";  // no memory for the input: no finding of the parser's
        return false;
    }

    // The dispatcher as the command layer runs it; a connection it found unable to go on is
    // lost (its socket would be closed).
    void dispatch()
    {
        pqDispatchMessages(conn);
        if (conn->closeSocketPending)
            lost = true;
        pqCloseLostConnection(conn);
    }

    // What the client queued for the server (a CopyFail the parser queued, the end of a
    // COPY) is dropped, as a server that reads everything would take it.
    void dropOutput() { conn->sendPending = conn->sendMessageEnd = 0; }

    // The end of a COPY IN, as PQfinishCopy leaves the exchange once its message is out.
    void finishCopyIn()
    {
        conn->queryState = QUERY_BUSY;
        textBufferReset(&conn->errorText);
        dropOutput();
    }

    void record(const PGqueryResult *res)
    {
        ++results;
        if (!keepLog)
            return;
        log += PQstatusName(PQgetResultStatus(res));
        log += std::string(" tag=") + PQcommandTag(res);
        if (const char *text = PQgetResultErrorText(res))
            log += std::string(" error=") + text;
        log += "\n";
    }

    // Checks a result handed out and frees it, or, for a batch, hands it back to receive the
    // next rows as a caller that continues a batched command does. False when unsound.
    bool check(PGqueryResult *res)
    {
        record(res);
        std::string problem = inspectResult(res);
        if (!problem.empty()) {
            PQfreeResult(res);
            failure = problem;
            return false;
        }
        if (PQgetResultStatus(res) == PGRES_PARTIAL_RESULT && conn->currentResult == nullptr &&
            conn->queryState == QUERY_BUSY) {
            conn->currentResult.reset(res);
            return true;
        }
        PQfreeResult(res);
        return true;
    }

    bool take()
    {
        PGqueryResult *res = pqTakeCurrentResult(conn);
        conn->queryState = conn->pendingQueryKind == KIND_INFO_REQUEST || conn->idleAfterResult
                               ? QUERY_IDLE
                               : QUERY_BUSY;
        conn->idleAfterResult = false;
        return check(res);
    }

    void drainNotifications()
    {
        while (Notification *n = PQnextNotification(conn)) {
            touch(n->channel, static_cast<int>(strlen(n->channel)));
            touch(n->payload, static_cast<int>(strlen(n->payload)));
            PQfreeNotification(n);
        }
    }

    // The message handed over to the bulk-load driver is passed over by its length.
    void passOverHandedMessage()
    {
        pqInputSkipMessage(conn->input);
        conn->queryState = QUERY_BUSY;
    }

    // Non-blocking phase: dispatch until the parser needs more input.
    bool pump()
    {
        const int limit = 100000;
        for (int round = 0;; ++round) {
            if (round > limit) {
                failure = "parser made no progress";
                return false;
            }
            dropOutput();
            if (lost)
                return failure.empty();
            const int before = conn->input->messageStart;
            const int stateBefore = conn->queryState;
            dispatch();
            drainNotifications();
            if (!failure.empty())
                return false;
            switch (conn->queryState) {
            case QUERY_READY:
                if (!take())
                    return false;
                continue;
            case QUERY_COPY_MESSAGE:
                passOverHandedMessage();
                if (!check(pqTakeCurrentResult(conn)))
                    return false;
                continue;
            case QUERY_COPY_IN:
                if (conn->currentResult != nullptr && !check(pqTakeCurrentResult(conn)))
                    return false;
                finishCopyIn();
                continue;
            case QUERY_COPY_OUT: {
                int n;
                if (setup.partialLines) {
                    char line[7];
                    n = PQgetlinePartial(conn, line, sizeof line);
                } else {
                    char *data = nullptr;
                    n = PQreceiveCopyData(conn, &data, 1);
                    if (n > 0) {
                        touch(data, n + 1);
                        PQfreeMemory(data);
                    }
                }
                if (n > 0 || conn->queryState != QUERY_COPY_OUT)
                    continue;
                if (n < -1)
                    return failure.empty();
                break;
            }
            case QUERY_IDLE:
                if (conn->input->messageStart < conn->input->end && conn->input->messageStart != before) {
                    continue;
                }
                break;
            default:
                break;
            }
            if (conn->input->messageStart == before && conn->queryState == stateBefore)
                return true;  // needs more input
        }
    }

    // Blocking phase: the stream has ended; the calls a program makes must come to an end.
    bool finish()
    {
        if (conn->queryState == QUERY_IDLE && conn->input->messageStart < conn->input->end &&
            !lost)
            conn->queryState = QUERY_BUSY;  // what is left answers a next command
        for (int round = 0; round < 100000; ++round) {
            dropOutput();
            if (conn->queryState == QUERY_COPY_OUT) {
                char *data = nullptr;
                int n = PQreceiveCopyData(conn, &data, 0);
                if (n > 0) {
                    touch(data, n + 1);
                    PQfreeMemory(data);
                    continue;
                }
                if (n < -1)
                    conn->queryState = QUERY_BUSY;
                continue;
            }
            PGqueryResult *res = PQnextResult(conn);
            drainNotifications();
            if (res == nullptr)
                return failure.empty();
            ExecStatusType status = PQgetResultStatus(res);
            if (!check(res))
                return false;
            if (status == PGRES_COPY_IN) {
                finishCopyIn();
            } else if (status == PGRES_COPY_MESSAGE) {
                passOverHandedMessage();
            }
        }
        failure = "results never came to an end";
        return false;
    }

    ParserSetup setup;
    bool lost = false;  // the parser found that the connection cannot go on
    FILE *traceFile = nullptr;
};

// The function-call exchange: the answer is fed into the input of a connection without a
// socket, and the call's answer is parsed as the call does it once its message is out; when
// the answer stops early the call fails as at the end of the stream. The result must be
// sound, and the connection's results must end afterwards. The caller's result buffer has room
// for any value the answer can carry (the call writes as many bytes as the answer's length
// word says: it has no size to check them against).
class FunctionRun {
  public:
    ~FunctionRun() { PQdisconnect(conn); }

    bool run(const std::string &answer, bool integerResult, unsigned protocolVersion = 0x30006)
    {
        conn = pqNewConnection();
        if (conn == nullptr || pqInputFeed(conn, answer.data(), answer.size()) != 0) {
            failure = "set-up failed";
            return false;
        }
        conn->connState = CONN_READY;
        conn->queryState = QUERY_IDLE;
        conn->protocolVersion = protocolVersion;
        conn->noticeHandlers.receiver = [](void *, const PGqueryResult *) {};
        std::string buffer(answer.size() + 16, '\0');
        FunctionAnswer call{buffer.data(), &resultLength, integerResult ? 1 : 0,
                            PGRES_FATAL_ERROR};
        PGqueryResult *res = nullptr;
        if (!pqParseFunctionAnswer(conn, &call, &res)) {
            textBufferFormat(&conn->errorText, "%s", pqServerClosedText);
            conn->connState = CONN_FAILED;
            pqSetErrorResult(conn);
            res = pqTakeCurrentResult(conn);
        }
        pqCloseLostConnection(conn);
        status = res != nullptr ? PQgetResultStatus(res) : PGRES_FATAL_ERROR;
        failure = inspectResult(res);
        PQfreeResult(res);
        if (!failure.empty())
            return false;
        if (!integerResult && status == PGRES_COMMAND_OK &&
            resultLength > static_cast<int>(answer.size())) {
            failure = "result longer than the answer";
            return false;
        }
        for (int round = 0; round < 1000; ++round) {
            PGqueryResult *more = PQnextResult(conn);
            if (more == nullptr)
                return true;
            failure = inspectResult(more);
            PQfreeResult(more);
            if (!failure.empty())
                return false;
        }
        failure = "results never came to an end";
        return false;
    }

    std::string failure;
    PGconn *conn = nullptr;
    int resultLength = 0;
    ExecStatusType status = PGRES_FATAL_ERROR;
};

// Reads a setup from the first bytes of a fuzz input: returns the bytes used.
inline size_t setupFromBytes(const uint8_t *data, size_t size, ParserSetup *setup)
{
    if (size < 2)
        return 0;
    static const int kinds[] = {KIND_SIMPLE, KIND_EXTENDED, KIND_PREPARE,
                                KIND_DESCRIBE, KIND_BULK_LOAD, KIND_INFO_REQUEST};
    setup->protocolVersion = 0x30000 + data[0] % 7;
    setup->mode = static_cast<ParserSetup::Mode>((data[0] >> 3) & 3);
    setup->queryKind = kinds[(data[0] >> 5) % 6];
    setup->trace = (data[1] & 1) != 0;
    setup->startIdle = (data[1] & 6) == 2;
    setup->startCopyOut = (data[1] & 6) == 4;
    setup->presetResult = (data[1] & 6) == 6;
    setup->partialLines = (data[1] & 8) != 0;
    setup->chunk = (data[1] >> 4) == 0 ? 0 : (data[1] >> 4) * 3;
    return 2;
}

}  // namespace robust
