// Error ('E') and notice ('N') messages: a list of fields, each a code byte and a string,
// ended by a zero byte. Every field is kept in the result; the composed text follows the
// connection's verbosity:
//   [S ][C/ verbose][V 3.3+]:  M[ at character P]\n
//   DETAIL:  D\n  HINT:  H\n  CONTEXT:  W\n          (not terse)
//   LOCATION:  R, F:L\n                             (verbose)
#include <cstring>

#include "core/conn.h"
#include "core/result.h"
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

    // 0, or -1 when the text could not be kept.
    [[nodiscard]] int add(char code, const char *text, uint64_t length)
    {
        int64_t offset = static_cast<int64_t>(storage.length);
        if (textBufferAppendBytes(&storage, text, length + 1) != 0)
            return -1;
        where[static_cast<unsigned char>(code)] = offset;
        return 0;
    }
    const char *get(char code) const
    {
        int64_t w = where[static_cast<unsigned char>(code)];
        return w < 0 ? nullptr : storage.text + w;
    }
};

// 0, or -1 when the text could not be added.
[[nodiscard]] int appendField(TextBuffer *out, const ReportTexts &fields, char code, const char *format)
{
    const char *text = fields.get(code);
    return text != nullptr ? textBufferAppendFormat(out, format, text) : 0;
}

// 0, or -1 when some of the text could not be had.
[[nodiscard]] int composeParts(TextBuffer *out, const ReportTexts &fields, const PGconn *conn)
{
    int failed = 0;
    failed |= appendField(out, fields, 'S', "%s ");
    if (conn->errorVerbosity == 2)
        failed |= appendField(out, fields, 'C', "%s/");
    if (conn->protocolVersion > kProtocol32)
        failed |= appendField(out, fields, 'V', "%s");
    failed |= textBufferAppend(out, ":  ");
    if (const char *message = fields.get('M'))
        failed |= textBufferAppend(out, message);
    failed |= appendField(out, fields, 'P', " at character %s");
    failed |= textBufferAppendChar(out, '\n');
    if (conn->errorVerbosity != 0) {
        failed |= appendField(out, fields, 'D', "DETAIL:  %s\n");
        failed |= appendField(out, fields, 'H', "HINT:  %s\n");
        failed |= appendField(out, fields, 'W', "CONTEXT:  %s\n");
    }
    const char *routine = fields.get('R');
    const char *file = fields.get('F');
    const char *line = fields.get('L');
    if (conn->errorVerbosity == 2 && (routine != nullptr || file != nullptr || line != nullptr)) {
        failed |= textBufferAppend(out, "LOCATION:  ");
        if (routine != nullptr)
            failed |= textBufferAppendFormat(out, "%s, ", routine);
        if (file != nullptr && line != nullptr)
            failed |= textBufferAppendFormat(out, "%s:%s", file, line);
        failed |= textBufferAppendChar(out, '\n');
    }
    return failed;
}

// The composed text; a report that could not be composed whole reads "out of memory".
const char *composeReport(TextBuffer *out, const ReportTexts &fields, const PGconn *conn)
{
    textBufferReset(out);
    if (composeParts(out, fields, conn) != 0 || out->text == nullptr) {
        textBufferReset(out);
        if (textBufferAppend(out, pqOutOfMemoryText) != 0)
            return pqOutOfMemoryText;
    }
    return out->text;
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
        if (fields.add(code, text.text, text.length) != 0) {
            // The field cannot be kept, so the report cannot be read: skipped as out of memory.
            conn->inputOutOfMemory = true;
            break;
        }
        if (res != nullptr && pqAddReportField(res, code, text.text) == nullptr) {
            conn->inputOutOfMemory = true;
            break;
        }
    }
    if (!complete) {
        PQfreeResult(res);
        textBufferRelease(&text);
        return -1;
    }
    const char *composed = composeReport(&text, fields, conn);
    if (res != nullptr && isError) {
        // An error result without its text would pass the failure on without a word: without
        // room for the text it goes the way of a report without a result.
        pqStoreResultError(res, composed);
        if (res->errorText == nullptr) {
            PQfreeResult(res);
            res = nullptr;
        }
    }

    if (res == nullptr) {
        if (isError) {
            pqClearCurrentResult(conn);
            // Best effort: as much of the text as the buffer has room for.
            (void)textBufferReplaceFitting(&conn->errorText, composed);
            pqSetErrorResult(conn);
            if (conn->currentResult == nullptr)
                conn->outOfMemoryPending = true;
        }
        textBufferRelease(&text);
        return 0;
    }
    bool tookChain = false;
    PGqueryResult *current = conn->currentResult.get();
    if (current != nullptr && current->resultKind == kDescriptionResult) {
        // The description results travel behind the report.
        res->nextDescription = current;
        static_cast<void>(conn->currentResult.release());
        tookChain = true;
    }
    if (isError || tookChain) {
        if (res->errorText == nullptr)
            pqStoreResultError(res, composed);
        current = conn->currentResult.get();
        if (conn->pendingQueryKind == KIND_BULK_LOAD && pqBuffersByByteSize(conn) &&
            current != nullptr && current->status == PGRES_TUPLES_OK) {
            // The bulk-load driver owns that result and its pending row.
            static_cast<void>(conn->currentResult.release());
            conn->pendingRow = nullptr;
        } else {
            pqClearCurrentResult(conn);
        }
        pqAttachResult(conn, res);
        // Best effort: the result carries the whole text; the connection keeps as much of
        // it as it has room for.
        (void)textBufferReplaceFitting(&conn->errorText, composed);
    } else {
        res->errorText = const_cast<char *>(composed);
        if (res->noticeHandlers.receiver != nullptr)
            res->noticeHandlers.receiver(res->noticeHandlers.receiverArg, res);
        res->errorText = nullptr;
        PQfreeResult(res);
    }
    textBufferRelease(&text);
    return 0;
}
