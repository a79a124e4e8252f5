// The query result object: status, command tag, column descriptions, rows, parameter
// descriptions, report fields and the chain of command descriptions. Values, rows and report
// fields live in 64 KB blocks owned by the result, so a result of millions of values costs a
// few large allocations and is freed in one sweep. The parser fills results through the
// routines below; callers read them through the PQ accessors of the public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zembra_client.h"

// One column description; the column array is a heap allocation of its own, 64 bytes a column.
struct ColumnDesc {
    char *name;               // in the result's blocks
    char *tableText1;         // the two texts after a non-zero table id (protocol 3.1 on)
    char *tableText2;
    uint64_t sourceTableId;   // 0 when the column does not come from a table
    int columnNumber;
    int formatCode;           // 0 text, 1 binary
    uint64_t typeId;
    int typeSize;             // negative for variable-length types
    int typeModifier;
    bool nullable;
    bool columnFlag;          // protocol 3.2 on
};
static_assert(sizeof(ColumnDesc) == 64, "a column description takes 64 bytes");

// One value of a stored row: length -1 is NULL (data then points to the result's emptyValue);
// otherwise data holds length bytes followed by a NUL.
struct FieldValue {
    int length;
    char *data;
};
static_assert(sizeof(FieldValue) == 16, "a field value takes 16 bytes");

// One statement parameter description.
struct ParamInfo {
    uint64_t typeId;
    int paramAttr;   // protocol 3.2 on; 0 before
    bool paramFlag;
};

// One field of an error or notice report, newest first; the text follows the code inline.
// A field takes 16 + strlen(text) bytes of the result's blocks, 8-byte aligned.
struct ReportField {
    ReportField *next;
    char code;       // 'S' severity, 'C' SQL state, 'M' message, ...
    char text[];
};

// Header of a storage block: the link to the next (older) block. Data follows it.
struct ResultBlock {
    ResultBlock *next;
};

// Storage block geometry: ordinary blocks are 64 KB; a request of kLargeAllocation bytes or
// more gets a block of its own of request + 8 bytes.
inline constexpr int kResultBlockSize = 65536;
inline constexpr int kResultBlockHeader = 8;
inline constexpr size_t kLargeAllocation = 32768;
inline constexpr int kFirstRowSlots = 128;
inline constexpr int kColumnArrayUnit = 65536;  // column arrays come in whole multiples of this

// resultKind values.
inline constexpr int kOrdinaryResult = 8;
inline constexpr int kDescriptionResult = 1;

// copyMessageType when the result holds no bulk-load message (BULK_LAST_MESSAGE).
inline constexpr int kNoCopyMessage = 13;

struct PGqueryResult {
    int rowCount;
    int columnCount;
    ColumnDesc *columnDescs;      // heap array of columnCount entries, owned by the result
    FieldValue **rows;            // heap array of rowSlots pointers; rows live in the blocks
    int rowSlots;
    int paramCount;
    ParamInfo *paramInfo;         // in the blocks
    ExecStatusType status;
    char commandTag[40];          // at most 39 characters, NUL-terminated
    int allBinary;                // rows: every column binary; COPY: the overall format byte
    PGqueryResult *nextDescription;
    int resultKind;               // kOrdinaryResult or kDescriptionResult
    int descriptionFlag;
    char *descriptionText;
    NoticeHandlers noticeHandlers;
    int copyMessageType;
    int copyMessageLength;
    char *errorText;              // in the blocks; NULL when none
    // Accumulated error texts (pqAppendResultError): the block area errorText points to while
    // it grows in place, its size, the length of the texts kept in it (the omission line
    // follows them), and how many texts were left out once the limit was reached.
    char *errorTextArea;
    size_t errorTextRoom;
    size_t errorTextKept;
    uint64_t omittedErrors;
    ReportField *messageFields;
    char emptyValue[1];
    ResultBlock *blockChain;      // newest block; NULL before the first allocation
    int blockUsed;                // bytes used in the newest block, header included
    int blockFree;                // bytes still free in the newest block
    uint64_t bytesAllocated;      // heap bytes obtained for blocks
    int infoWord1;
    int infoWord2;
    int64_t infoValue;
};

// ---- Creation, storage and freeing ----

// A new result (NULL when memory is short). With a connection, takes a copy of its notice
// handlers and, for a status above PGRES_PARTIAL_RESULT, a copy of its error text.
[[nodiscard]] PGqueryResult *pqNewResult(const PGconn *conn, ExecStatusType status);

// Slow path of pqAllocInResult: opens a new 64 KB block or a block of its own.
[[nodiscard]] void *pqAllocInResultSlow(PGqueryResult *res, size_t size);

// Takes size bytes from the result's blocks, 8-byte aligned when asked. Size 0 gives the
// result's emptyValue; NULL result or exhausted heap gives NULL.
[[nodiscard]] inline void *pqAllocInResult(PGqueryResult *res, size_t size, bool aligned) {
    if (res == nullptr) return nullptr;
    if (size == 0) return res->emptyValue;
    if (aligned && (res->blockUsed & 7) != 0) {
        int pad = 8 - (res->blockUsed & 7);
        res->blockUsed += pad;
        res->blockFree -= pad;
    }
    if (static_cast<size_t>(res->blockFree) >= size) {
        char *p = reinterpret_cast<char *>(res->blockChain) + res->blockUsed;
        res->blockUsed += static_cast<int>(size);
        res->blockFree -= static_cast<int>(size);
        return p;
    }
    return pqAllocInResultSlow(res, size);
}

// Copies a NUL-terminated string into the blocks (unaligned); NULL when memory is short.
[[nodiscard]] char *pqCopyStringIntoResult(PGqueryResult *res, const char *string);

// Makes a copy of text the result's errorText; NULL or "" clears it.
void pqStoreResultError(PGqueryResult *res, const char *text);

// Accumulated error texts keep whole texts up to this many bytes; every later one is only
// counted, in a last line that says how many were left out (pqAppendResultError).
inline constexpr size_t kResultErrorTextLimit = 65536;

// Appends text to the result's errorText at a cost linear in the text: the area grows by
// doubling inside the blocks. Once the kept texts would pass kResultErrorTextLimit, this
// text and all later ones are left out and counted instead.
void pqAppendResultError(PGqueryResult *res, const char *text);

// Slow path of pqAddRow: grows the row array (128 slots, then doubling) and appends.
[[nodiscard]] int pqAddRowSlow(PGqueryResult *res, FieldValue *row);

// Appends a row; 0, or -1 when memory is short (the result is then unchanged).
[[nodiscard]] inline int pqAddRow(PGqueryResult *res, FieldValue *row) {
    if (res->rowCount < res->rowSlots) {
        res->rows[res->rowCount++] = row;
        return 0;
    }
    return pqAddRowSlow(res, row);
}

// Adds a report field in front of messageFields; NULL when memory is short.
[[nodiscard]] ReportField *pqAddReportField(PGqueryResult *res, char code, const char *text);

// Stores a command tag, cut to its first 39 characters.
void pqSetCommandTag(PGqueryResult *res, const char *tag);

// Replaces the result's column array by a zero-filled one for count columns (whole
// multiples of 65536 bytes, 64 bytes a column) and sets columnCount. NULL when memory is
// short; the result then has no column array and columnCount 0. count <= 0 frees the array
// (and gives NULL).
[[nodiscard]] ColumnDesc *pqAllocColumnDescs(PGqueryResult *res, int count);

// ---- Connection-level helpers ----

// Frees currentResult with its chain; currentResult and pendingRow become NULL.
void pqClearCurrentResult(PGconn *conn);

// Turns the running command's outcome into an error carrying the connection's error text.
void pqSetErrorResult(PGconn *conn);

// Detaches and returns currentResult (or a new PGRES_FATAL_ERROR result from the error text
// when there is none) and resets the connection's error text to the result's.
[[nodiscard]] PGqueryResult *pqTakeCurrentResult(PGconn *conn);
// The static error result of a command that could not even allocate its error result
// (out_of_memory_result.cpp); PQfreeResult ignores it, and nothing may change it.
[[nodiscard]] PGqueryResult *pqOutOfMemoryResult(void);
bool pqIsOutOfMemoryResult(const PGqueryResult *res);
// Replaces conn->errorText with that result's text, "out of memory for query result".
void pqReportResultOutOfMemory(PGconn *conn);

// Makes res current, keeping command-description results chained behind the ordinary one.
void pqAttachResult(PGconn *conn, PGqueryResult *res);
