// The query result object: creation, the block allocator's slow path, row and report-field
// storage, freeing, the connection-level helpers that tie results to the connection's error
// text, and every public accessor with its default and range-check notice.
#include "core/result.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/notices.h"
#include "core/text_buffer.h"

namespace {

// Callers get this in place of NULL so that they can print or compare the text without a check. It
// points to a string literal, so it must be neither written to nor freed.
char *emptyText()
{
    return const_cast<char *>("");
}

// The range checks raise their notice through the result's own copy of the handlers.
bool columnInRange(const PGqueryResult *res, int column)
{
    // Both ends are tested because the index comes straight from the application. With three
    // columns, 0 to 2 pass and 3 raises "column number 3 is out of range 0..2"; with no columns
    // every index fails and the range reads 0..-1. The result must not be NULL here, which is why
    // the checked lookups below test that first.
    if (column < 0 || column >= res->columnCount) {
        pqEmitLocalNotice(&res->noticeHandlers, "column number %d is out of range 0..%d", column,
                          res->columnCount - 1);
        return false;
    }
    return true;
}

bool rowInRange(const PGqueryResult *res, int row)
{
    if (row < 0 || row >= res->rowCount) {
        pqEmitLocalNotice(&res->noticeHandlers, "row number %d is out of range 0..%d", row,
                          res->rowCount - 1);
        return false;
    }
    return true;
}

bool paramInRange(const PGqueryResult *res, int param)
{
    if (param < 0 || param >= res->paramCount) {
        pqEmitLocalNotice(&res->noticeHandlers, "parameter number %d is out of range 0..%d",
                          param, res->paramCount - 1);
        return false;
    }
    return true;
}

// The column description behind a checked index, or NULL (with the notice when the index is
// out of range, silently when the result has no descriptions).
const ColumnDesc *checkedColumn(const PGqueryResult *res, int column)
{
    // The order of the tests matters: the range check reads through res, and the array is indexed
    // only after both the index and the array itself have been checked. A NULL result gives NULL
    // without a notice, since there are no handlers to raise one through.
    if (res == nullptr || !columnInRange(res, column) || res->columnDescs == nullptr)
        return nullptr;
    return &res->columnDescs[column];
}

const FieldValue *checkedValue(const PGqueryResult *res, int row, int column)
{
    // The row is checked before the column and the test stops at the first failure, so a call with
    // both indexes wrong raises one notice, about the row.
    if (res == nullptr || !rowInRange(res, row) || !columnInRange(res, column))
        return nullptr;
    return &res->rows[row][column];
}

const ParamInfo *checkedParam(const PGqueryResult *res, int param)
{
    if (res == nullptr || !paramInRange(res, param) || res->paramInfo == nullptr)
        return nullptr;
    return &res->paramInfo[param];
}

// The n-th result behind res in its description chain (n = 0 is the first), or NULL.
const PGqueryResult *nthDescription(const PGqueryResult *res, int n)
{
    if (res == nullptr || n < 0)
        return nullptr;
    // The walk starts behind res, so n = 0 takes no step and n = 1 takes one. It also stops at the
    // end of the chain, so an n that is too large ends in NULL.
    const PGqueryResult *d = res->nextDescription;
    for (int i = 0; d != nullptr && i < n; i++)
        d = d->nextDescription;
    return d;
}

// PQstatusName uses the status value as the index into this table, so the order must follow the
// numeric values of ExecStatusType. A status added to the enumeration needs its name at the same
// position.
const char *const kStatusNames[] = {
    "PGRES_EMPTY_QUERY",    "PGRES_COMMAND_OK",     "PGRES_TUPLES_OK",
    "PGRES_COPY_OUT",       "PGRES_COPY_IN",        "PGRES_COPY_MESSAGE",
    "PGRES_PARTIAL_RESULT", "PGRES_FINAL_RESULT",   "PGRES_BAD_RESPONSE",
    "PGRES_NONFATAL_ERROR", "PGRES_FATAL_ERROR",    "PGRES_PIPELINE_SYNC",
    "PGRES_PIPELINE_ABORTED",
};

}  // namespace

// ---- Creation, storage and freeing ----

PGqueryResult *pqNewResult(const PGconn *conn, ExecStatusType status)
{
    // The zeroed block gives every pointer, count and list its empty state. PQfreeResult relies on
    // this, because it can be called on a result that never got rows, columns or blocks.
    auto *res = static_cast<PGqueryResult *>(calloc(1, sizeof(PGqueryResult)));
    if (res == nullptr)
        return nullptr;
    res->status = status;
    res->resultKind = kOrdinaryResult;
    res->copyMessageType = kNoCopyMessage;
    if (conn != nullptr) {
        res->noticeHandlers = conn->noticeHandlers;
        // Only statuses numbered above PGRES_PARTIAL_RESULT take over the connection's error text;
        // the ones up to it start without a text even if the connection still holds one.
        if (status > PGRES_PARTIAL_RESULT) {
            const char *text = conn->errorText.text;
            if (text != nullptr && text[0] != '\0') {
                pqStoreResultError(res, text);
                // An error result that lost its text for lack of memory would hide the cause, so
                // the whole result is given up instead. The caller sees NULL, and
                // pqTakeCurrentResult then falls back to the static out-of-memory result.
                if (res->errorText == nullptr) {
                    PQfreeResult(res);
                    return nullptr;
                }
            }
        }
    }
    return res;
}

// Reports failure with NULL and leaves the block chain as it was. Blocks are never moved or freed
// one by one, so a pointer handed out stays valid until PQfreeResult releases the whole chain.
void *pqAllocInResultSlow(PGqueryResult *res, size_t size)
{
    if (size < kLargeAllocation) {
        // A fresh 64 KB block; whatever the previous block still had free is abandoned.
        res->bytesAllocated += kResultBlockSize;
        auto *block = static_cast<ResultBlock *>(malloc(kResultBlockSize));
        if (block == nullptr)
            return nullptr;
        block->next = res->blockChain;
        res->blockChain = block;
        // Used and free space together make up kResultBlockSize, header included. This holds only
        // while kLargeAllocation is small enough that a request below it fits in one block behind
        // the header; otherwise blockFree would go negative.
        res->blockUsed = kResultBlockHeader + static_cast<int>(size);
        res->blockFree = kResultBlockSize - kResultBlockHeader - static_cast<int>(size);
        return reinterpret_cast<char *>(block) + kResultBlockHeader;
    }
    // A large value gets a block of its own, linked behind the newest block so that the
    // newest keeps serving small requests.
    if (size > SIZE_MAX - kResultBlockHeader)
        return nullptr;
    res->bytesAllocated += size + kResultBlockHeader;
    auto *block = static_cast<ResultBlock *>(malloc(size + kResultBlockHeader));
    if (block == nullptr)
        return nullptr;
    if (res->blockChain != nullptr) {
        block->next = res->blockChain->next;
        res->blockChain->next = block;
    } else {
        block->next = nullptr;
        res->blockChain = block;
        // With no earlier block this one has to become the newest, but it is sized exactly for its
        // value. Zero free space marks it as full, so that the next small request starts a fresh
        // block.
        res->blockFree = 0;
    }
    return reinterpret_cast<char *>(block) + kResultBlockHeader;
}

char *pqCopyStringIntoResult(PGqueryResult *res, const char *string)
{
    if (res == nullptr || string == nullptr)
        return nullptr;
    size_t size = strlen(string) + 1;
    auto *copy = static_cast<char *>(pqAllocInResult(res, size, false));
    if (copy != nullptr)
        memcpy(copy, string, size);
    return copy;
}

// Replaces the text rather than adding to it; NULL or an empty text clears it. When the copy
// fails, errorText ends up NULL, which pqNewResult checks for. The new text lies outside the
// accumulation area, and pqAppendResultError recognises that and starts a new area from it.
void pqStoreResultError(PGqueryResult *res, const char *text)
{
    if (res == nullptr)
        return;
    if (text == nullptr || text[0] == '\0') {
        res->errorText = nullptr;
        return;
    }
    res->errorText = pqCopyStringIntoResult(res, text);
}

namespace {

// Room kept behind the accumulated texts for the omission line.
constexpr size_t kOmissionLineRoom = 64;

// Makes the accumulation area of res hold at least room bytes, moving the kept texts into
// a larger area (twice the old size at least, so appending stays linear). The old copy
// stays in the blocks. 0, or -1 when memory is short; the result is unchanged then.
[[nodiscard]] int reserveErrorText(PGqueryResult *res, size_t kept, size_t room)
{
    // The text can be extended in place only if it already lives in the accumulation area. A text
    // set by pqStoreResultError or pqNewResult has no spare room behind it and has to be copied
    // first.
    bool own = res->errorText != nullptr && res->errorText == res->errorTextArea;
    if (own && res->errorTextRoom >= room)
        return 0;
    // For example, a first request for 364 bytes gets exactly 364. A later one for 500 gets 728,
    // twice the old room, while one for 900 gets 900.
    size_t grown = own ? res->errorTextRoom * 2 : 0;
    size_t size = room > grown ? room : grown;
    auto *area = static_cast<char *>(pqAllocInResult(res, size, false));
    if (area == nullptr)
        return -1;
    // The copy must come before errorText is pointed at the new area, since it still reads the old
    // text. Room has to exceed kept for the NUL that follows; both callers ensure this by adding
    // kOmissionLineRoom.
    if (kept > 0)
        memcpy(area, res->errorText, kept);
    area[kept] = '\0';
    res->errorTextArea = res->errorText = area;
    res->errorTextRoom = size;
    return 0;
}

// The line that ends an accumulated text once texts were left out. Its wording is part of
// what callers see and must stay as it is: "(1 more error message not shown)" or
// "(N more error messages not shown)", N in decimal, followed by a newline.
void writeOmissionLine(PGqueryResult *res)
{
    // Writing starts right behind the kept texts, so each call overwrites the previous omission
    // line and only the number changes. Even a count of 20 digits makes a line of 53 characters
    // plus the NUL, which fits in the 64 bytes reserved.
    char *end = res->errorText + res->errorTextKept;
    size_t room = res->errorTextRoom - res->errorTextKept;
    if (res->omittedErrors == 1)
        snprintf(end, room, "(1 more error message not shown)\n");
    else
        snprintf(end, room, "(%llu more error messages not shown)\n",
                 static_cast<unsigned long long>(res->omittedErrors));
}

}  // namespace

// Adds one more text to a result's error text, up to kResultErrorTextLimit. The text goes in whole
// or not at all. If memory is short it is dropped and the texts collected before stay as they are.
void pqAppendResultError(PGqueryResult *res, const char *text)
{
    if (res == nullptr || text == nullptr)
        return;
    bool own = res->errorText != nullptr && res->errorText == res->errorTextArea;
    if (!own)
        res->omittedErrors = 0;
    // An accumulated text may end in an omission line that strlen would count as well, so its
    // length comes from errorTextKept. Any other text is measured, and a missing one counts as 0.
    size_t kept = own ? res->errorTextKept : res->errorText != nullptr ? strlen(res->errorText) : 0;
    size_t added = strlen(text);
    if (added == 0)
        return;
    // The first text is taken whole even if it alone is over the limit, because kept is 0 then.
    // Once a text has been left out, later ones are left out too even if they would fit; otherwise
    // they would land behind a gap and the omission line would no longer be last.
    if (res->omittedErrors > 0 || (kept > 0 && kept + added > kResultErrorTextLimit)) {
        // Keep the first texts; later ones only count. A server can send any number of
        // errors in one answer, and each would otherwise stay in memory.
        if (reserveErrorText(res, kept, kept + kOmissionLineRoom) != 0)
            return;
        res->errorTextKept = kept;
        ++res->omittedErrors;
        writeOmissionLine(res);
        return;
    }
    if (reserveErrorText(res, kept, kept + added + kOmissionLineRoom) != 0)
        return;
    // The extra byte copies the NUL too, so the text is terminated at its new end. The room for
    // the omission line stays unused behind it until a later text is refused.
    memcpy(res->errorText + kept, text, added + 1);
    res->errorTextKept = kept + added;
}

// Grows the row array and then adds the row. Doubling keeps the total copying proportional to the
// number of rows. On -1 the row has not been added, and the array and its counts are unchanged.
int pqAddRowSlow(PGqueryResult *res, FieldValue *row)
{
    int slots;
    if (res->rowSlots <= 0)
        slots = kFirstRowSlots;
    else if (res->rowSlots > INT_MAX / 2)
        return -1;
    else
        slots = res->rowSlots * 2;
    auto *rows = static_cast<FieldValue **>(
        realloc(res->rows, static_cast<size_t>(slots) * sizeof(FieldValue *)));
    // The result of realloc goes into a local first. On failure the old array is still allocated
    // and res->rows still points to it, so the rows so far stay readable and PQfreeResult can free
    // them.
    if (rows == nullptr)
        return -1;
    res->rows = rows;
    res->rowSlots = slots;
    res->rows[res->rowCount++] = row;
    return 0;
}

ReportField *pqAddReportField(PGqueryResult *res, char code, const char *text)
{
    if (res == nullptr || text == nullptr)
        return nullptr;
    size_t length = strlen(text);
    // The length leaves out the NUL that is copied below, so the fixed 16 bytes must cover the
    // link, the code and that NUL. Growing the members of ReportField in front of the text means
    // raising this number.
    auto *field = static_cast<ReportField *>(pqAllocInResult(res, 16 + length, true));
    if (field == nullptr)
        return nullptr;
    field->code = code;
    memcpy(field->text, text, length + 1);
    // New fields go to the front of the list. If a code is stored twice, PQgetReportField
    // therefore finds the one added last.
    field->next = res->messageFields;
    res->messageFields = field;
    return field;
}

void pqSetCommandTag(PGqueryResult *res, const char *tag)
{
    if (res == nullptr)
        return;
    if (tag == nullptr)
        tag = "";
    // A tag that is too long is cut so that the NUL still fits into the array. The tag accessors
    // rely on that NUL when they search and parse.
    size_t length = strnlen(tag, sizeof(res->commandTag) - 1);
    memcpy(res->commandTag, tag, length);
    res->commandTag[length] = '\0';
}

// Replaces any earlier descriptions. On each way out columnCount is set to match the array: to
// count when there is one, and to 0 when count is not positive or memory is short, so the column
// loops and range checks never go past it.
ColumnDesc *pqAllocColumnDescs(PGqueryResult *res, int count)
{
    if (res == nullptr)
        return nullptr;
    free(res->columnDescs);
    res->columnDescs = nullptr;
    if (count <= 0) {
        res->columnCount = 0;
        return nullptr;
    }
    size_t used = static_cast<size_t>(count) * sizeof(ColumnDesc);
    // Rounds up to a whole number of units. If the unit were 1000 bytes, 1001 used bytes would
    // take 2000 and exactly 1000 would stay 1000. Only the used part is zeroed below.
    size_t size = (used + kColumnArrayUnit - 1) / kColumnArrayUnit * kColumnArrayUnit;
    auto *descs = static_cast<ColumnDesc *>(malloc(size));
    if (descs == nullptr) {
        res->columnCount = 0;
        return nullptr;
    }
    memset(descs, 0, used);
    res->columnDescs = descs;
    res->columnCount = count;
    return descs;
}

PQ_EXPORT void PQfreeResult(PGqueryResult *res)
{
    // The static result was not allocated with malloc and must not reach free(). NULL passes this
    // test and then ends the loop at once, so freeing NULL does nothing.
    if (pqIsOutOfMemoryResult(res))
        return;
    // The description chain is walked iteratively: each result frees its own storage.
    while (res != nullptr) {
        ResultBlock *block = res->blockChain;
        while (block != nullptr) {
            ResultBlock *older = block->next;
            free(block);
            block = older;
        }
        free(res->rows);
        free(res->columnDescs);
        // The link is read before the result that holds it is freed. Freeing the head therefore
        // frees every chained description too, and pointers obtained from any of them become
        // invalid.
        PGqueryResult *next = res->nextDescription;
        free(res);
        res = next;
    }
}

// ---- Connection-level helpers ----

void pqClearCurrentResult(PGconn *conn)
{
    conn->currentResult.reset();
    conn->pendingRow = nullptr;
}

// Turns the connection's error text into the current result. A fatal error already there gets the
// text appended, so several errors in one answer end up in one result. Anything else collected so
// far, rows included, is dropped for a new error result. If that cannot be allocated, the current
// result stays NULL and pqTakeCurrentResult deals with it.
void pqSetErrorResult(PGconn *conn)
{
    PGqueryResult *current = conn->currentResult.get();
    if (current != nullptr && current->resultKind != kDescriptionResult &&
        current->status == PGRES_FATAL_ERROR && current->errorText != nullptr) {
        pqAppendResultError(current, conn->errorText.text);
        return;
    }
    pqClearCurrentResult(conn);
    conn->currentResult.reset(pqNewResult(conn, PGRES_FATAL_ERROR));
}

// Hands the current result to the caller, who then frees it with PQfreeResult. With no current
// result it builds an error result from the connection's error text, so a missing result is
// reported as a failure.
PGqueryResult *pqTakeCurrentResult(PGconn *conn)
{
    PGqueryResult *res = conn->currentResult.get();
    if (res == nullptr) {
        res = pqNewResult(conn, PGRES_FATAL_ERROR);
        if (res == nullptr) {
            // The static result is handed out once; with the flag set, the next failure gives
            // NULL. A caller that fetches results until NULL would otherwise never finish while
            // memory stays short.
            if (conn->outOfMemoryReported)
                return nullptr;
            conn->outOfMemoryReported = true;
            res = pqOutOfMemoryResult();
            textBufferFormat(&conn->errorText, "%s", res->errorText);
        }
        return res;
    }
    static_cast<void>(conn->currentResult.release());  // res is the caller's now
    conn->pendingRow = nullptr;
    // Best effort: without room for all of it the connection keeps the start of the text;
    // the result handed out carries the whole of it.
    (void)textBufferReplaceFitting(&conn->errorText, res->errorText != nullptr ? res->errorText : "");
    return res;
}

// Takes over res and keeps descriptions behind the result they belong to, whichever comes first.
// Result A followed by descriptions D1 and D2 gives A, D1, D2; D1 followed by A gives A, D1. An
// ordinary result that meets another ordinary one replaces it, and the old one is freed with its
// chain.
void pqAttachResult(PGconn *conn, PGqueryResult *res)
{
    PGqueryResult *current = conn->currentResult.get();
    if (res == nullptr || res == current)
        return;
    if (current != nullptr && res->resultKind == kDescriptionResult) {
        PGqueryResult *last = current;
        while (last->nextDescription != nullptr)
            last = last->nextDescription;
        last->nextDescription = res;
        return;
    }
    if (current != nullptr && current->resultKind == kDescriptionResult) {
        PGqueryResult *last = res;
        while (last->nextDescription != nullptr)
            last = last->nextDescription;
        last->nextDescription = current;
        // The owner must let go of current before the reset below. Otherwise the reset would free
        // it while res already links to it.
        static_cast<void>(conn->currentResult.release());  // chained behind res
    }
    conn->currentResult.reset(res);
}

// ---- Status, error text and report fields ----

PQ_EXPORT ExecStatusType PQgetResultStatus(const PGqueryResult *res)
{
    return res != nullptr ? res->status : PGRES_FATAL_ERROR;
}

PQ_EXPORT char *PQstatusName(unsigned int status)
{
    // The parameter is unsigned, so a negative value passed in becomes a very large one, and this
    // single comparison rejects it too.
    if (status >= sizeof(kStatusNames) / sizeof(kStatusNames[0]))
        return const_cast<char *>("invalid ExecStatusType code");
    return const_cast<char *>(kStatusNames[status]);
}

PQ_EXPORT char *PQgetResultErrorText(const PGqueryResult *res)
{
    if (res == nullptr || res->errorText == nullptr)
        return emptyText();
    return res->errorText;
}

PQ_EXPORT char *PQgetReportField(const PGqueryResult *res, int fieldCode)
{
    if (res == nullptr)
        return nullptr;
    for (ReportField *field = res->messageFields; field != nullptr; field = field->next) {
        if (field->code == static_cast<char>(fieldCode))
            return field->text;
    }
    return nullptr;
}

// ---- Counts ----

PQ_EXPORT int PQrowCount(const PGqueryResult *res)
{
    return res != nullptr ? res->rowCount : 0;
}

PQ_EXPORT int PQcolumnCount(const PGqueryResult *res)
{
    return res != nullptr ? res->columnCount : 0;
}

PQ_EXPORT int PQallBinary(const PGqueryResult *res)
{
    return res != nullptr ? res->allBinary : 0;
}

PQ_EXPORT int PQcopyMessageType(const PGqueryResult *res)
{
    return res != nullptr ? res->copyMessageType : 0;
}

PQ_EXPORT int PQcopyMessageLength(const PGqueryResult *res)
{
    return res != nullptr ? res->copyMessageLength : 0;
}

// ---- Command tag ----

PQ_EXPORT char *PQcommandTag(const PGqueryResult *res)
{
    return res != nullptr ? const_cast<char *>(res->commandTag) : nullptr;
}

PQ_EXPORT char *PQinsertedIdText(const PGqueryResult *res)
{
    // One buffer per thread: the text stays valid until this thread's next call.
    static thread_local char insertedId[24];
    if (res == nullptr || strncmp(res->commandTag, "INSERT ", 7) != 0)
        return emptyText();
    const char *digits = res->commandTag + 7;
    size_t n = 0;
    // Stops at the first character that is not a digit: "INSERT 16 1" gives "16". One byte of the
    // buffer is kept for the NUL, so at most 23 digits are copied.
    while (n < sizeof(insertedId) - 1 && isdigit(static_cast<unsigned char>(digits[n]))) {
        insertedId[n] = digits[n];
        n++;
    }
    insertedId[n] = '\0';
    return insertedId;
}

PQ_EXPORT uint64_t PQinsertedId(const PGqueryResult *res)
{
    if (res == nullptr || strncmp(res->commandTag, "INSERT ", 7) != 0)
        return 0;
    int savedErrno = errno;
    // strtoull reports overflow only through errno, so it is cleared first and the caller's value
    // is put back afterwards. An id of 18446744073709551616 is one too large for 64 bits and gives
    // 0.
    errno = 0;
    char *end = nullptr;
    unsigned long long id = strtoull(res->commandTag + 7, &end, 10);
    bool overflow = errno == ERANGE;
    errno = savedErrno;
    // The number must end at a blank or at the end of the tag, so "INSERT 16x 1" gives 0 and not
    // 16.
    if (overflow || (*end != ' ' && *end != '\0'))
        return 0;
    return id;
}

// Returns the count as text: "INSERT 0 5" gives "5" and "UPDATE 3" gives "3". The pointer leads
// into the result's own tag, so it is valid only as long as the result. Other commands give an
// empty text silently, while a known command without its count, such as "INSERT 0", also raises a
// notice.
PQ_EXPORT char *PQaffectedRows(const PGqueryResult *res)
{
    if (res == nullptr)
        return emptyText();
    const char *tag = res->commandTag;
    const char *count = nullptr;
    if (strncmp(tag, "INSERT ", 7) == 0) {
        // INSERT oid count: the count follows the blank behind the object id.
        count = strchr(tag + 7, ' ');
        if (count != nullptr)
            count++;
    } else if (strncmp(tag, "DELETE ", 7) == 0 || strncmp(tag, "UPDATE ", 7) == 0) {
        count = tag + 7;
    } else if (strncmp(tag, "FETCH ", 6) == 0) {
        count = tag + 6;
    } else if (strncmp(tag, "MOVE ", 5) == 0) {
        count = tag + 5;
    } else {
        return emptyText();
    }
    if (count == nullptr || *count == '\0') {
        pqEmitLocalNotice(&res->noticeHandlers, "could not interpret result from server: %s", tag);
        return emptyText();
    }
    return const_cast<char *>(count);
}

// ---- Column descriptions ----

PQ_EXPORT char *PQcolumnName(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->name : nullptr;
}

PQ_EXPORT char *PQcolumnTableText1(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->tableText1 : nullptr;
}

PQ_EXPORT char *PQcolumnTableText2(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->tableText2 : nullptr;
}

// Gives the index of the first column with the folded name, so of two columns with the same name
// the later one is never found. -1 stands for no match, for missing input and for lack of memory
// alike.
PQ_EXPORT int PQfindColumn(const PGqueryResult *res, const char *name)
{
    if (res == nullptr || name == nullptr || name[0] == '\0' || res->columnDescs == nullptr)
        return -1;
    // Fold the name as an identifier: lower case outside double quotes; inside them the
    // characters stay as written and "" stands for one literal double quote.
    auto *folded = static_cast<char *>(malloc(strlen(name) + 1));
    if (folded == nullptr)
        return -1;
    char *out = folded;
    bool quoted = false;
    for (const char *in = name; *in != '\0'; in++) {
        if (quoted) {
            if (*in == '"') {
                if (in[1] == '"') {
                    *out++ = '"';
                    // Skips the second quote of the pair, which would otherwise be read as the
                    // closing one.
                    in++;
                } else {
                    quoted = false;
                }
            } else {
                *out++ = *in;
            }
        } else if (*in == '"') {
            quoted = true;
        } else {
            *out++ = static_cast<char>(tolower(static_cast<unsigned char>(*in)));
        }
    }
    *out = '\0';
    int found = -1;
    for (int i = 0; i < res->columnCount; i++) {
        const char *columnName = res->columnDescs[i].name;
        if (columnName != nullptr && strcmp(folded, columnName) == 0) {
            found = i;
            break;
        }
    }
    free(folded);
    return found;
}

PQ_EXPORT uint64_t PQcolumnTableId(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->sourceTableId : 0;
}

PQ_EXPORT int PQcolumnNumber(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->columnNumber : 0;
}

PQ_EXPORT int PQcolumnFormat(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->formatCode : 0;
}

PQ_EXPORT uint64_t PQcolumnType(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->typeId : 0;
}

PQ_EXPORT int PQcolumnSize(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->typeSize : 0;
}

PQ_EXPORT int PQcolumnModifier(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->typeModifier : 0;
}

PQ_EXPORT int PQcolumnNullable(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    // The default differs from the neighbouring accessors: a column that cannot be looked up is
    // reported as nullable, so the caller does not rely on a value being present.
    return desc != nullptr ? desc->nullable : 1;
}

PQ_EXPORT int PQcolumnFlag(const PGqueryResult *res, int column)
{
    const ColumnDesc *desc = checkedColumn(res, column);
    return desc != nullptr ? desc->columnFlag : 0;
}

// ---- Row values ----

PQ_EXPORT char *PQvalue(const PGqueryResult *res, int row, int column)
{
    const FieldValue *value = checkedValue(res, row, column);
    return value != nullptr ? value->data : nullptr;
}

PQ_EXPORT int PQvalueLength(const PGqueryResult *res, int row, int column)
{
    const FieldValue *value = checkedValue(res, row, column);
    // A NULL value has the length -1, which is reported as 0 here. An empty text gives 0 as well;
    // PQvalueIsNull tells the two apart.
    return value != nullptr && value->length > 0 ? value->length : 0;
}

PQ_EXPORT int PQvalueIsNull(const PGqueryResult *res, int row, int column)
{
    const FieldValue *value = checkedValue(res, row, column);
    // A row or column out of range counts as NULL, after its notice, which agrees with the NULL
    // pointer PQvalue returns for it.
    return value == nullptr || value->length == -1 ? 1 : 0;
}

// ---- Statement parameter descriptions ----

PQ_EXPORT int PQparamCount(const PGqueryResult *res)
{
    return res != nullptr ? res->paramCount : 0;
}

PQ_EXPORT uint64_t PQparamTypeId(const PGqueryResult *res, int param)
{
    const ParamInfo *info = checkedParam(res, param);
    return info != nullptr ? info->typeId : 0;
}

PQ_EXPORT int PQparamAttr(const PGqueryResult *res, int param)
{
    const ParamInfo *info = checkedParam(res, param);
    // The failure value is -1 here, where the accessors for the type and the flag give 0.
    return info != nullptr ? info->paramAttr : -1;
}

PQ_EXPORT int PQparamFlag(const PGqueryResult *res, int param)
{
    const ParamInfo *info = checkedParam(res, param);
    return info != nullptr ? info->paramFlag : 0;
}

// ---- Chained command descriptions ----
// n counts from 0 for the first result behind res. An n or column past the chain gives
// NULL or 0 rather than a wild read.

PQ_EXPORT int PQdescriptionCount(const PGqueryResult *res)
{
    int count = 0;
    for (const PGqueryResult *d = res != nullptr ? res->nextDescription : nullptr; d != nullptr;
         d = d->nextDescription)
        count++;
    return count;
}

PQ_EXPORT char *PQdescriptionTag(const PGqueryResult *res, int n)
{
    const PGqueryResult *d = nthDescription(res, n);
    return d != nullptr ? const_cast<char *>(d->commandTag) : nullptr;
}

PQ_EXPORT int PQdescriptionColumnCount(const PGqueryResult *res, int n)
{
    const PGqueryResult *d = nthDescription(res, n);
    return d != nullptr ? d->columnCount : 0;
}

PQ_EXPORT char *PQdescriptionColumnName(const PGqueryResult *res, int n, int column)
{
    const PGqueryResult *d = nthDescription(res, n);
    // The column is checked here and not through checkedColumn, so an index out of range gives
    // NULL without raising a notice.
    if (d == nullptr || d->columnDescs == nullptr || column < 0 || column >= d->columnCount)
        return nullptr;
    return d->columnDescs[column].name;
}

PQ_EXPORT int PQdescriptionFlag(const PGqueryResult *res, int n)
{
    const PGqueryResult *d = nthDescription(res, n);
    return d != nullptr ? d->descriptionFlag : 0;
}

PQ_EXPORT char *PQdescriptionText(const PGqueryResult *res, int n)
{
    const PGqueryResult *d = nthDescription(res, n);
    return d != nullptr ? d->descriptionText : nullptr;
}

// ---- Server information message ----

PQ_EXPORT int PQinfoWord1(const PGqueryResult *res)
{
    // 0 is also the answer for a NULL result, here and in the two accessors below, so it cannot be
    // told apart from a stored 0.
    return res != nullptr ? res->infoWord1 : 0;
}

PQ_EXPORT int PQinfoWord2(const PGqueryResult *res)
{
    return res != nullptr ? res->infoWord2 : 0;
}

PQ_EXPORT int64_t PQinfoValue(const PGqueryResult *res)
{
    return res != nullptr ? res->infoValue : 0;
}
