// Row and parameter descriptions in every protocol layout, the type table and its references,
// sign extension, and descriptions that cannot be finished.
#include "protocol/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/protocol/fed_connection.h"
#include "client/protocol/wire_encoder.h"

using wire::Body;
using wire::message;

namespace {

// Fixture for the tests that need one connection. conn is initialised from fed, so it must stay
// declared after it: members are initialised in declaration order.
struct DescriptionTest : ::testing::Test {
    FedConnection fed;
    PGconn *conn = fed.conn;

    // Puts the fixture's connection in the middle of a simple query, the state in which a row
    // description starts a new result. The table-driven tests build a separate FedConnection for
    // each case, so this state does not reach them and they set the query state themselves.
    void SetUp() override
    {
        conn->connState = CONN_READY;
        conn->queryState = QUERY_BUSY;
        conn->pendingQueryKind = KIND_SIMPLE;
    }

    // The version goes in before the bytes because it selects the layout they are parsed by.
    // Nothing takes the result afterwards, so callers find it in conn->currentResult.
    void dispatch(unsigned version, const std::string &bytes)
    {
        conn->protocolVersion = version;
        fed.feed(bytes);
        pqDispatchMessages(conn);
    }
};

// A column whose fields can be told apart after parsing. nullable and flag hold opposite values,
// so a reader that swapped them would fail the flag check from 3.2 on.
wire::Column sampleColumn()
{
    wire::Column c;
    c.name = "price";
    // Needs 40 bits, so a reader that keeps only 32 would return 0x3456789a.
    c.tableId = 0x123456789aLL;
    c.tableText1 = "sales";
    c.tableText2 = "orders";
    c.columnNumber = 3;
    c.typeId = 1700;
    c.typeSize = -1;
    c.nullable = 0;
    c.flag = 1;
    c.modifier = 655366;
    c.format = 1;
    return c;
}

TEST_F(DescriptionTest, ColumnLayoutsOfEveryProtocolVersion)
{
    // The expected values that differ between layouts; the rest are checked as constants in the
    // loop. A null text1 also means that text2 must be absent.
    struct Case {
        const char *name;
        unsigned version;
        uint64_t tableId;
        const char *text1;
        bool nullable;
        bool flag;
    } cases[] = {
        {"3.0", 0x30000, 0x3456789a, nullptr, false, false},  // 32-bit table id, no texts
        {"3.1", 0x30001, 0x123456789aULL, "sales", false, false},
        {"3.2", 0x30002, 0x123456789aULL, "sales", false, true},
        {"3.4", 0x30004, 0x123456789aULL, "sales", false, true},
        {"3.6", 0x30006, 0x123456789aULL, "sales", false, true},
    };
    for (const Case &c : cases) {
        // A new connection for each case, so no result or unread input carries over from the
        // previous layout.
        FedConnection fresh;
        PGconn *cn = fresh.conn;
        cn->queryState = QUERY_BUSY;
        cn->protocolVersion = c.version;
        wire::Column col = sampleColumn();
        // The 3.0 layout has only 32 bits for the table id, so the sample's low 32 bits are sent
        // instead of the full value.
        if (c.version == 0x30000)
            col.tableId = 0x3456789a;
        fresh.feed(wire::rowDescription(c.version, {col}));
        pqDispatchMessages(cn);
        ASSERT_NE(cn->currentResult.get(), nullptr) << c.name;
        // Borrowed pointer: the connection's currentResult keeps ownership, so res is valid only
        // while that result stays attached.
        const PGqueryResult *res = cn->currentResult.get();
        EXPECT_EQ(res->status, PGRES_TUPLES_OK) << c.name;
        ASSERT_EQ(res->columnCount, 1) << c.name;
        const ColumnDesc &d = res->columnDescs[0];
        EXPECT_STREQ(d.name, "price") << c.name;
        EXPECT_EQ(d.sourceTableId, c.tableId) << c.name;
        // A layout without table texts must leave null pointers, not empty strings.
        if (c.text1 == nullptr) {
            EXPECT_EQ(d.tableText1, nullptr) << c.name;
            EXPECT_EQ(d.tableText2, nullptr) << c.name;
        } else {
            EXPECT_STREQ(d.tableText1, c.text1) << c.name;
            EXPECT_STREQ(d.tableText2, "orders") << c.name;
        }
        EXPECT_EQ(d.columnNumber, 3) << c.name;
        EXPECT_EQ(d.typeId, 1700u) << c.name;
        EXPECT_EQ(d.typeSize, -1) << c.name;
        EXPECT_EQ(d.nullable, c.nullable) << c.name;
        // The sample always sets the flag, yet 3.0 and 3.1 must report false; from 3.2 on the sent
        // value comes through.
        EXPECT_EQ(d.columnFlag, c.flag) << c.name;
        EXPECT_EQ(d.typeModifier, 655366) << c.name;
        EXPECT_EQ(d.formatCode, 1) << c.name;
        // The only column has format 1, so the whole result counts as binary.
        EXPECT_EQ(res->allBinary, 1) << c.name;
        // Catches a layout that reads too few bytes, which could leave every field above correct.
        EXPECT_TRUE(fresh.allConsumed()) << c.name;
    }
}

// Narrow wire words with the top bit set must become negative numbers, also where the field is an
// unsigned 64-bit id. For example the 16-bit 0xfffe becomes 65534 - 65536 = -2.
TEST_F(DescriptionTest, WireValuesAreSignExtended)
{
    wire::Column col;
    col.name = "x";
    col.tableId = -2;       // 32-bit in 3.0
    col.columnNumber = 0xffff;
    col.typeId = 0xfffffffe;
    col.typeSize = 0xfffe;
    col.format = 0xffff;
    dispatch(0x30000, wire::rowDescription(0x30000, {col}));
    const ColumnDesc &d = conn->currentResult->columnDescs[0];
    // -2 as an unsigned 64-bit value. Zero extension would give 4294967294 instead.
    EXPECT_EQ(d.sourceTableId, UINT64_MAX - 1);
    EXPECT_EQ(d.columnNumber, -1);
    EXPECT_EQ(d.typeId, UINT64_MAX - 1);
    EXPECT_EQ(d.typeSize, -2);
    EXPECT_EQ(d.formatCode, -1);
    // Format -1 is nonzero but not binary, so testing the format code for nonzero would be wrong
    // here.
    EXPECT_EQ(conn->currentResult->allBinary, 0);
}

// From the type table on, a column names its type either by a zero-based index into the table or
// by the id itself, and both forms may be mixed in one description.
TEST_F(DescriptionTest, TypeTableReferences)
{
    std::vector<wire::Column> cols = wire::textColumns({"a", "b", "c"});
    cols[0].typeIndex = 0;
    // Index 2 is the last entry of the three-entry table, so the parser has to step over the
    // entries before it, names included. It resolves to -5, which reads back as UINT64_MAX - 4.
    cols[1].typeIndex = 2;
    cols[2].typeId = 9999;  // flag 0: the id itself
    dispatch(0x30005, wire::rowDescription(0x30005, cols,
                                           {{23, "int4"}, {25, "text"}, {-5, "odd"}}));
    const PGqueryResult *res = conn->currentResult.get();
    ASSERT_EQ(res->columnCount, 3);
    EXPECT_EQ(res->columnDescs[0].typeId, 23u);
    EXPECT_EQ(res->columnDescs[1].typeId, UINT64_MAX - 4);  // -5 sign-extended
    EXPECT_EQ(res->columnDescs[2].typeId, 9999u);
    EXPECT_EQ(res->allBinary, 0);
}

TEST_F(DescriptionTest, DescriptionsThatCannotBeFinishedAreSkippedLikeAMismatch)
{
    struct Case {
        const char *name;
        std::string bytes;
        char type;
    } cases[] = {
        {"index past the table", [] {
             // The table has two entries, at indexes 0 and 1, so 2 is the first index out of
             // range.
             std::vector<wire::Column> cols = wire::textColumns({"a"});
             cols[0].typeIndex = 2;
             return wire::rowDescription(0x30006, cols, {{23, "int4"}, {25, "text"}});
         }(), 'T'},
        {"index without a table", [] {
             // With an empty table even index 0 is out of range.
             std::vector<wire::Column> cols = wire::textColumns({"a"});
             cols[0].typeIndex = 0;
             return wire::rowDescription(0x30006, cols);
         }(), 'T'},
        {"negative table size", message('T', Body().i16(1).i32(-1).str("a")), 'T'},
        {"parameter index past the table",
         message('t', Body().i16(1).i32(0).i8(1).i32(0).i32(0).i16(0)), 't'},
    };
    for (const Case &c : cases) {
        FedConnection fresh;
        PGconn *cn = fresh.conn;
        std::vector<std::string> results;
        cn->queryState = QUERY_BUSY;
        cn->protocolVersion = 0x30006;
        // The ready-for-query behind the bad message shows whether the parser resumed at the right
        // byte: it only becomes idle if it skipped exactly the framed length.
        fresh.feed(c.bytes + wire::readyForQuery('I'));
        wire::pump(cn, results);
        // Exactly one error result: the bad description must neither vanish nor be reported again.
        ASSERT_EQ(results.size(), 1u) << c.name;
        EXPECT_EQ(results[0], std::string("PGRES_FATAL_ERROR tag= error=message contents do not "
                                          "agree with length in message type \"") +
                                  c.type + "\"\n")
            << c.name;
        EXPECT_EQ(cn->queryState, QUERY_IDLE) << c.name;  // the next message was still read
    }
}

TEST_F(DescriptionTest, ZeroColumnsAndEmptyTypeTable)
{
    // The body ends after the column count. The type table size that otherwise follows it in this
    // version must not be expected when there are no columns.
    dispatch(0x30006, message('T', Body().i16(0)));
    ASSERT_NE(conn->currentResult.get(), nullptr);
    EXPECT_EQ(conn->currentResult->columnCount, 0);
    // Having no columns does not make a result binary, although no column contradicts it.
    EXPECT_EQ(conn->currentResult->allBinary, 0);
    EXPECT_TRUE(fed.allConsumed());
}

// The layouts grow with the version: bare type ids, then an attribute and a flag for each
// parameter, then a leading type table. In the 3.4 case parameter 0 refers to table index 0 and
// gets 1043, while parameter 1 carries 16 directly.
TEST_F(DescriptionTest, ParameterDescriptionLayouts)
{
    struct Case {
        const char *name;
        unsigned version;
        std::string bytes;
        uint64_t type0, type1;
        int attr0;
        bool flag0, flag1;
    } cases[] = {
        {"3.0: type ids only", 0x30000, message('t', Body().i16(2).i32(23).i32(-1)), 23,
         UINT64_MAX, 0, false, false},
        {"3.2: attribute and flag", 0x30002,
         message('t', Body().i16(2).i32(23).i32(7).i16(1).i32(25).i32(0).i16(2)), 23, 25, 7,
         true, false},
        {"3.4: type table", 0x30004,
         message('t', Body().i16(2).i32(1).i32(1043).str("varchar").i8(1).i32(0).i32(-3).i16(1)
                         .i8(0).i32(16).i32(0).i16(0)),
         1043, 16, -3, true, false},
    };
    for (const Case &c : cases) {
        FedConnection fresh;
        PGconn *cn = fresh.conn;
        cn->queryState = QUERY_BUSY;
        cn->pendingQueryKind = KIND_DESCRIBE;
        cn->protocolVersion = c.version;
        fresh.feed(c.bytes);
        pqDispatchMessages(cn);
        const PGqueryResult *res = cn->currentResult.get();
        ASSERT_NE(res, nullptr) << c.name;
        EXPECT_EQ(res->status, PGRES_COMMAND_OK) << c.name;
        // Stops the test before the indexed accessors below if the count is wrong.
        ASSERT_EQ(PQparamCount(res), 2) << c.name;
        EXPECT_EQ(PQparamTypeId(res, 0), c.type0) << c.name;
        EXPECT_EQ(PQparamTypeId(res, 1), c.type1) << c.name;
        // Version 3.0 sends no attribute, so it must read as 0.
        EXPECT_EQ(PQparamAttr(res, 0), c.attr0) << c.name;
        EXPECT_EQ(PQparamFlag(res, 0), c.flag0) << c.name;
        // In the 3.2 case the second flag word is 2 and must read as false, so a plain nonzero
        // test would fail.
        EXPECT_EQ(PQparamFlag(res, 1), c.flag1) << c.name;
        // The entries carry 64-bit type ids, so the array has to start on an 8-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(res->paramInfo) % 8, 0u) << c.name;
        EXPECT_TRUE(fresh.allConsumed()) << c.name;
    }
}

// Which result a row description fills: a fresh one, or for describe and information
// requests the ordinary result already current (an information request's rows go into the
// result its caller installed).
TEST_F(DescriptionTest, RowDescriptionChoosesItsResultByKind)
{
    // What is attached before the description arrives: nothing, a plain result, or the result of a
    // command description.
    enum Current { kNone, kOrdinary, kDescription };
    struct Case {
        const char *name;
        int kind;
        Current current;
        bool reusesCurrent;
        ExecStatusType status;
        bool chainsDescription;
    } cases[] = {
        {"simple, nothing current", KIND_SIMPLE, kNone, false, PGRES_TUPLES_OK, false},
        {"simple after a command description", KIND_SIMPLE, kDescription, false,
         PGRES_TUPLES_OK, true},
        {"describe, nothing current", KIND_DESCRIBE, kNone, false, PGRES_COMMAND_OK, false},
        {"describe, parameter description current", KIND_DESCRIBE, kOrdinary, true,
         PGRES_COMMAND_OK, false},
        {"describe after a command description", KIND_DESCRIBE, kDescription, false,
         PGRES_COMMAND_OK, true},
        {"information request, caller's result current", KIND_INFO_REQUEST, kOrdinary, true,
         PGRES_TUPLES_OK, false},
        {"information request, nothing current", KIND_INFO_REQUEST, kNone, false,
         PGRES_COMMAND_OK, false},
    };
    for (const Case &c : cases) {
        FedConnection fresh;
        PGconn *cn = fresh.conn;
        cn->queryState = QUERY_BUSY;
        cn->pendingQueryKind = c.kind;
        cn->protocolVersion = 0x30006;
        // Kept after ownership passes to the connection, to compare identities later. Each case
        // that installs a result expects it to be either reused or chained, so it should still
        // exist then.
        PGqueryResult *current = nullptr;
        if (c.current != kNone) {
            // A reused result keeps the status it had, so the starting status here matches the one
            // expected in the table: rows for an information request, a plain command otherwise.
            current = pqNewResult(cn, c.current == kOrdinary && c.kind == KIND_INFO_REQUEST
                                          ? PGRES_TUPLES_OK
                                          : PGRES_COMMAND_OK);
            if (c.current == kDescription) {
                current->resultKind = kDescriptionResult;
                pqCopyCommandTag(current, "SELECT");
            }
            cn->currentResult.reset(current);
        }
        // A data row follows where the result holds rows.
        bool rows = c.status == PGRES_TUPLES_OK;
        fresh.feed(wire::rowDescription(0x30006, wire::textColumns({"a"})) +
                   (rows ? wire::dataRow({"v"}) : std::string()));
        pqDispatchMessages(cn);
        const PGqueryResult *res = cn->currentResult.get();
        ASSERT_NE(res, nullptr) << c.name;
        // With nothing installed current is null and res is not, so the comparison yields false as
        // those cases expect.
        EXPECT_EQ(res == current, c.reusesCurrent) << c.name;
        EXPECT_EQ(res->resultKind, kOrdinaryResult) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        ASSERT_EQ(res->columnCount, 1) << c.name;
        EXPECT_STREQ(res->columnDescs[0].name, "a") << c.name;
        EXPECT_EQ(res->nextDescription != nullptr, c.chainsDescription) << c.name;
        if (c.chainsDescription) {
            // The command description is not discarded: the new result takes its place as current
            // and links to it.
            EXPECT_EQ(res->nextDescription, current) << c.name;
        }
        EXPECT_EQ(res->rowCount, rows ? 1 : 0) << c.name;
        EXPECT_TRUE(fresh.allConsumed()) << c.name;
    }
}

TEST_F(DescriptionTest, IncompleteDescriptionKeepsOnlyTheCurrentResult)
{
    // Called directly on a truncated body: a result of its own is dropped, the current result
    // of a describe stays attached.
    conn->protocolVersion = 0x30006;
    std::string bytes = wire::rowDescription(0x30006, wire::textColumns({"a", "b"}));
    // Only the last three bytes are missing, so the first column is complete and reading fails in
    // the second, after a result has been partly filled.
    fed.feed(bytes.substr(0, bytes.size() - 3));
    char type;
    int body;
    ASSERT_EQ(pqInputNextMessage(conn, &type, &body), 0);  // the cursor behind the header
    EXPECT_EQ(pqReadRowDescription(conn), -1);
    EXPECT_EQ(conn->currentResult.get(), nullptr);

    conn->pendingQueryKind = KIND_DESCRIBE;
    PGqueryResult *current = pqNewResult(conn, PGRES_COMMAND_OK);
    conn->currentResult.reset(current);
    // No bytes were fed since the failed read, so this frames the same truncated message again
    // from its header.
    ASSERT_EQ(pqInputNextMessage(conn, &type, &body), 0);
    EXPECT_EQ(pqReadRowDescription(conn), -1);
    // Checked by address: a replacement result with the same contents would not do.
    EXPECT_EQ(conn->currentResult.get(), current);
}

}  // namespace
