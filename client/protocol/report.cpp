// Error ('E') and notice ('N') messages: a list of fields, each a code byte and a string,
// ended by a zero byte. Every field is kept in the result; the composed text follows the
// connection's verbosity:
//   [S ][C/ verbose][V 3.3+]:  M[ at character P]\n
//   DETAIL:  D\n  HINT:  H\n  CONTEXT:  W\n          (not terse)
//   LOCATION:  R, F:L\n                             (verbose)
#include <cstring>

#include "connect/conn.h"
#include "exec/result.h"
#include "protocol/dispatch.h"
#include "protocol/message_buffer.h"

namespace {

constexpr unsigned kProtocol32 = 0x30002;

// The fields of one report, the newest text of each code.
struct ReportTexts {
    TextBuffer storage;      // every field text with its NUL, back to back
    int64_t where[256];      // offset of the newest text of each code, -1 when absent

    ReportTexts()
    {
        textBufferInit(&storage);
        for (int64_t &w : where)
            w = -1;
    }
    ~ReportTexts() { textBufferRelease(&storage); }

    void add(char code, const char *text, uint64_t length)
    {
        where[static_cast<unsigned char>(code)] = static_cast<int64_t>(storage.length);
        textBufferAppendBytes(&storage, text, length + 1);
    }
    const char *get(char code) const
    {
        int64_t w = where[static_cast<unsigned char>(code)];
        return w < 0 ? nullptr : storage.text + w;
    }
};

void appendField(TextBuffer *out, const ReportTexts &fields, char code, const char *format)
{
    const char *text = fields.get(code);
    if (text != nullptr)
        textBufferAppendFormat(out, format, text);
}

void composeReport(TextBuffer *out, const ReportTexts &fields, const PGconn *conn)
{
    textBufferReset(out);
    appendField(out, fields, 'S', "%s ");
    if (conn->errorVerbosity == 2)
        appendField(out, fields, 'C', "%s/");
    if (conn->protocolVersion > kProtocol32)
        appendField(out, fields, 'V', "%s");
    textBufferAppend(out, ":  ");
    if (const char *message = fields.get('M'))
        textBufferAppend(out, message);
    appendField(out, fields, 'P', " at character %s");
    textBufferAppendChar(out, '\n');
    if (conn->errorVerbosity != 0) {
        appendField(out, fields, 'D', "DETAIL:  %s\n");
        appendField(out, fields, 'H', "HINT:  %s\n");
        appendField(out, fields, 'W', "CONTEXT:  %s\n");
    }
    const char *routine = fields.get('R');
    const char *file = fields.get('F');
    const char *line = fields.get('L');
    if (conn->errorVerbosity == 2 && (routine != nullptr || file != nullptr || line != nullptr)) {
        textBufferAppend(out, "LOCATION:  ");
        if (routine != nullptr)
            textBufferAppendFormat(out, "%s, ", routine);
        if (file != nullptr && line != nullptr)
            textBufferAppendFormat(out, "%s:%s", file, line);
        textBufferAppendChar(out, '\n');
    }
}

}  // namespace

int pqReadReport(PGconn *conn, bool isError)
{
    // Created as an empty-query result so that it does not copy the connection's error text.
    // Without memory for it the report is still read and, for an error, still reported.
    PGqueryResult *res = pqNewResult(conn, PGRES_EMPTY_QUERY);
    if (res != nullptr)
        res->status = isError ? PGRES_FATAL_ERROR : PGRES_NONFATAL_ERROR;

    TextBuffer text;
    textBufferInit(&text);
    ReportTexts fields;
    bool complete = false;
    for (;;) {
        char code;
        if (pqGetByte(&code, conn) != 0)
            break;
        if (code == '\0') {
            complete = true;
            break;
        }
        if (pqGetString(&text, conn) != 0)
            break;
        fields.add(code, text.text, text.length);
        if (res != nullptr)
            pqAddReportField(res, code, text.text);
    }
    if (!complete) {
        PQfreeResult(res);
        textBufferRelease(&text);
        return -1;
    }
    composeReport(&text, fields, conn);

    if (res == nullptr) {
        if (isError) {
            pqClearCurrentResult(conn);
            textBufferReset(&conn->errorText);
            textBufferAppend(&conn->errorText, text.text);
            pqSetErrorResult(conn);
        }
        textBufferRelease(&text);
        return 0;
    }
    bool tookChain = false;
    PGqueryResult *current = conn->currentResult;
    if (current != nullptr && current->resultKind == kDescriptionResult) {
        // The description results travel behind the report.
        res->nextDescription = current;
        conn->currentResult = nullptr;
        tookChain = true;
    }
    if (isError || tookChain) {
        pqStoreResultError(res, text.text);
        current = conn->currentResult;
        if (conn->pendingQueryKind == KIND_BULK_LOAD && conn->bufferingMode > 0 &&
            current != nullptr && current->status == PGRES_TUPLES_OK) {
            // The bulk-load driver owns that result and its pending row.
            conn->currentResult = nullptr;
            conn->pendingRow = nullptr;
        } else {
            pqClearCurrentResult(conn);
        }
        pqAttachResult(conn, res);
        textBufferReset(&conn->errorText);
        textBufferAppend(&conn->errorText, text.text);
    } else {
        res->errorText = text.text;
        if (res->noticeHandlers.receiver != nullptr)
            res->noticeHandlers.receiver(res->noticeHandlers.receiverArg, res);
        res->errorText = nullptr;
        PQfreeResult(res);
    }
    textBufferRelease(&text);
    return 0;
}
