// Row descriptions ('T') and parameter descriptions ('t'), with the type table that precedes
// them from protocol 3.4 on. The column layout grows with the protocol minor version:
//   3.0:  name, int32 table id, int16 column number, int32 type id, int16 type size,
//         int32 type modifier, int16 format code
//   3.1+: name, int64 table id [two table texts when the id is not 0], int16 column number,
//         type reference, int16 type size, int16 nullable, [3.2+: int16 column flag],
//         int32 type modifier, int16 format code
// A type reference is an int32 type id; from 3.4 on it starts with a flag byte, and a non-zero
// flag makes the int32 an index into the type table.
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "protocol/message_buffer.h"

namespace {

constexpr unsigned kProtocol30 = 0x30000;
constexpr unsigned kProtocol31 = 0x30001;
constexpr unsigned kProtocol33 = 0x30003;

bool hasTypeTable(const PGconn *conn) { return conn->protocolVersion > kProtocol33; }

// The fewest bytes a column (a name of one byte and the fixed fields of the 3.0 layout, the
// narrowest) and a parameter (a type id) take. A count the buffered bytes cannot hold runs out
// of bytes in any case; it is refused before its arrays are allocated, so that a short
// message cannot make the client set aside megabytes for it.
constexpr int64_t kMinColumnBytes = 19;
constexpr int64_t kMinParamBytes = 4;

bool countFits(int32_t count, int64_t minBytes, const PGconn *conn)
{
    return int64_t(count) * minBytes <= pqInputUnread(conn->input);
}

// The type table, freed however the handler leaves.
struct TypeTable {
    int32_t *ids = nullptr;
    int count = 0;
    ~TypeTable() { free(ids); }
};

[[nodiscard]] int readShort(int *out, PGconn *conn)
{
    int32_t v;
    if (pqGetInt(&v, 2, conn) != 0)
        return -1;
    *out = static_cast<int16_t>(v);
    return 0;
}

// Reads a string into scratchText and copies it into the result: 0, -1 incomplete, 1 no memory.
[[nodiscard]] int readResultString(char **out, PGqueryResult *res, PGconn *conn)
{
    if (pqGetString(&conn->scratchText, conn) != 0)
        return -1;
    *out = pqCopyStringIntoResult(res, conn->scratchText.text);
    return *out == nullptr ? 1 : 0;
}

// One column in the 3.1 and later layout: 0, -1 incomplete, 1 bad type reference,
// 2 no memory.
[[nodiscard]] int readExtendedColumn(ColumnDesc *col, const TypeTable &table, PGconn *conn,
                       PGqueryResult *res)
{
    int rc = readResultString(&col->name, res, conn);
    if (rc != 0)
        return rc < 0 ? -1 : 2;
    int64_t tableId;
    if (pqGetInt64(&tableId, conn) != 0)
        return -1;
    col->sourceTableId = static_cast<uint64_t>(tableId);
    if (tableId != 0) {
        if ((rc = readResultString(&col->tableText1, res, conn)) != 0 ||
            (rc = readResultString(&col->tableText2, res, conn)) != 0)
            return rc < 0 ? -1 : 2;
    }
    if (readShort(&col->columnNumber, conn) != 0)
        return -1;
    rc = pqReadColumnType(table.ids, table.count, &col->typeId, conn);
    if (rc != 0)
        return rc;
    int nullable;
    if (readShort(&col->typeSize, conn) != 0 || readShort(&nullable, conn) != 0)
        return -1;
    col->nullable = nullable != 0;
    if (conn->protocolVersion > kProtocol31) {
        int flag;
        if (readShort(&flag, conn) != 0)
            return -1;
        col->columnFlag = flag != 0;
    }
    int32_t modifier;
    if (pqGetInt(&modifier, 4, conn) != 0 || readShort(&col->formatCode, conn) != 0)
        return -1;
    col->typeModifier = modifier;
    return 0;
}

int readColumn30(ColumnDesc *col, PGconn *conn, PGqueryResult *res)
{
    int rc = readResultString(&col->name, res, conn);
    if (rc != 0)
        return rc < 0 ? -1 : 2;
    int32_t tableId, typeId, modifier;
    if (pqGetInt(&tableId, 4, conn) != 0 || readShort(&col->columnNumber, conn) != 0 ||
        pqGetInt(&typeId, 4, conn) != 0 || readShort(&col->typeSize, conn) != 0 ||
        pqGetInt(&modifier, 4, conn) != 0 || readShort(&col->formatCode, conn) != 0)
        return -1;
    col->sourceTableId = static_cast<uint64_t>(static_cast<int64_t>(tableId));
    col->typeId = static_cast<uint64_t>(static_cast<int64_t>(typeId));
    col->typeModifier = modifier;
    return 0;
}

}  // namespace

int pqReadTypeTable(int32_t **table, int *count, PGconn *conn)
{
    *table = nullptr;
    *count = 0;
    if (!hasTypeTable(conn))
        return 0;
    int32_t n;
    if (pqGetInt(&n, 4, conn) != 0)
        return -1;
    if (n < 0)
        return 1;
    if (n == 0)
        return 0;
    // Every entry takes at least five bytes; a count the buffer cannot hold would run out of
    // bytes anyway, so it is not worth an allocation.
    if (int64_t(n) * 5 > pqInputUnread(conn->input))
        return -1;
    auto *ids = static_cast<int32_t *>(calloc(static_cast<size_t>(n), sizeof(int32_t)));
    if (ids == nullptr) {
        conn->inputOutOfMemory = true;
        return 1;
    }
    TextBuffer name;
    textBufferInit(&name);
    for (int32_t i = 0; i < n; ++i) {
        if (pqGetInt(&ids[i], 4, conn) != 0 || pqGetString(&name, conn) != 0) {
            textBufferRelease(&name);
            free(ids);
            return -1;
        }
    }
    textBufferRelease(&name);
    *table = ids;
    *count = n;
    return 0;
}

int pqReadColumnType(const int32_t *table, int count, uint64_t *type, PGconn *conn)
{
    char flag = 0;
    if (hasTypeTable(conn) && pqGetByte(&flag, conn) != 0)
        return -1;
    int32_t value;
    if (pqGetInt(&value, 4, conn) != 0)
        return -1;
    if (flag != 0) {
        if (table == nullptr || value < 0 || value >= count)
            return 1;
        value = table[value];
    }
    *type = static_cast<uint64_t>(static_cast<int64_t>(value));
    return 0;
}

int pqReadRowDescription(PGconn *conn)
{
    PGqueryResult *res = nullptr;
    PGqueryResult *current = conn->currentResult.get();
    bool describing =
        conn->pendingQueryKind == KIND_DESCRIBE || conn->pendingQueryKind == KIND_INFO_REQUEST;
    if (describing && current != nullptr && current->resultKind != kDescriptionResult)
        res = current;
    else
        res = pqNewResult(conn, describing ? PGRES_COMMAND_OK : PGRES_TUPLES_OK);
    if (res == nullptr) {
        conn->inputOutOfMemory = true;
        return 1;
    }
    bool own = res != current;
    bool described = false;  // the column array was replaced by this description's
    // An early end frees a result of our own; the current result stays attached, without the
    // half-read columns (they would have no names).
    auto fail = [&](int rc) {
        if (own)
            PQfreeResult(res);
        else if (described)
            (void)pqAllocColumnDescs(res, 0);  // frees the array, gives nothing
        return rc;
    };

    int32_t count;
    if (pqGetInt(&count, 2, conn) != 0)
        return fail(-1);
    // The current result of a describe or an information request may already hold rows: a
    // description of another width cannot apply to them (their values would be read past
    // their ends), and the column count is set only with the array that goes with it.
    if (!own && res->rowCount > 0 && count != res->columnCount)
        return 1;
    if (own || count == 0)
        res->columnCount = count;
    TypeTable table;
    if (count > 0) {
        int rc = pqReadTypeTable(&table.ids, &table.count, conn);
        if (rc != 0)
            return fail(rc);
        if (!countFits(count, kMinColumnBytes, conn)) {
            // As when the columns run out of bytes: the current result keeps no columns.
            described = true;
            return fail(-1);
        }
        if (pqAllocColumnDescs(res, count) == nullptr) {
            fail(0);
            pqFailOutOfMemory(conn);
            pqInputSkipToMessageEnd(conn->input);
            return 0;
        }
        described = true;
    }
    res->allBinary = count > 0 ? 1 : 0;
    bool extended = conn->protocolVersion > kProtocol30;
    for (int i = 0; i < count; ++i) {
        ColumnDesc *col = &res->columnDescs[i];
        int rc = extended ? readExtendedColumn(col, table, conn, res) : readColumn30(col, conn, res);
        if (rc == 2) {
            fail(0);
            pqFailOutOfMemory(conn);
            pqInputSkipToMessageEnd(conn->input);
            return 0;
        }
        if (rc != 0)
            return fail(rc);
        if (col->formatCode != 1)
            res->allBinary = 0;
    }
    pqAttachResult(conn, res);
    return 0;
}

int pqReadParamDescription(PGconn *conn)
{
    PGqueryResult *res = pqNewResult(conn, PGRES_COMMAND_OK);
    if (res == nullptr) {
        conn->inputOutOfMemory = true;
        return 1;
    }
    auto fail = [&](int rc) {
        PQfreeResult(res);
        return rc;
    };
    int32_t count;
    if (pqGetInt(&count, 2, conn) != 0)
        return fail(-1);
    res->paramCount = count;
    TypeTable table;
    if (count > 0) {
        int rc = pqReadTypeTable(&table.ids, &table.count, conn);
        if (rc != 0)
            return fail(rc);
        if (!countFits(count, kMinParamBytes, conn))
            return fail(-1);
        size_t size = static_cast<size_t>(count) * sizeof(ParamInfo);
        res->paramInfo = static_cast<ParamInfo *>(pqAllocInResult(res, size, true));
        if (res->paramInfo == nullptr) {
            fail(0);
            pqFailOutOfMemory(conn);
            pqInputSkipToMessageEnd(conn->input);
            return 0;
        }
        memset(static_cast<void *>(res->paramInfo), 0, size);
    }
    for (int i = 0; i < count; ++i) {
        ParamInfo *param = &res->paramInfo[i];
        int rc = pqReadColumnType(table.ids, table.count, &param->typeId, conn);
        if (rc != 0)
            return fail(rc);
        if (conn->protocolVersion > kProtocol31) {
            int32_t attr, flag;
            if (pqGetInt(&attr, 4, conn) != 0 || pqGetInt(&flag, 2, conn) != 0)
                return fail(-1);
            param->paramAttr = attr;
            param->paramFlag = flag == 1;
        }
    }
    // A parameter description starts a new answer; an ordinary result still current (which
    // pqAttachResult would only overwrite) is dropped rather than leaked.
    PGqueryResult *current = conn->currentResult.get();
    if (current != nullptr && current->resultKind != kDescriptionResult)
        pqClearCurrentResult(conn);
    pqAttachResult(conn, res);
    return 0;
}
