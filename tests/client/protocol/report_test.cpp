// Error and notice reports: the composed text at the three verbosity levels and across
// protocol versions, the stored fields, and where errors and notices go.
#include "protocol/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/protocol/fed_connection.h"
#include "client/protocol/wire_encoder.h"

namespace {

using Fields = std::vector<std::pair<char, std::string>>;

// Gives each test a connection fed from memory, on which it calls the report handler directly
// through readReport or runs the dispatcher with wire::pump. Since conn is initialised from fed,
// fed has to be declared before it.
struct ReportTest : ::testing::Test {
    FedConnection fed;
    PGconn *conn = fed.conn;
    std::vector<std::string> notices;

    void SetUp() override
    {
        conn->connState = CONN_READY;
        // A command counts as under way, the state in which ErrorWhileBusyEndsTheCommand starts
        // the dispatcher.
        conn->queryState = QUERY_BUSY;
        conn->protocolVersion = 0x30006;
        conn->noticeHandlers.receiver = wire::recordNotice;
        // Notices land in this vector, so a test can also prove that a report did not go to the
        // receiver by finding it empty.
        conn->noticeHandlers.receiverArg = &notices;
    }

    // Buffers one report and calls the handler with the cursor behind the header, as the
    // dispatcher does (a report cut short is framed as far as its header).
    int readReport(const std::string &bytes, bool isError)
    {
        fed.feed(bytes);
        char type;
        int body;
        // Any non-negative answer will do here, because IncompleteReportChangesNothing passes a
        // message that lacks its last byte; ComposedTexts insists on 1 for a whole one.
        EXPECT_GE(pqInputNextMessage(conn, &type, &body), 0);
        return pqReadReport(conn, isError);
    }
};

// Checks the composed text in both places an error leaves it, the connection's error buffer and
// the new current result. The handler reads the fields by code, and the verbosity decides which of
// them show.
TEST_F(ReportTest, ComposedTexts)
{
    // One field for each part of the text. At verbosity 2, C and V join as "HY000/1234", P becomes
    // " at character 17", D, H and W each get a line, and R, F and L make "scan, lexer:12".
    // Verbosity 1 drops C and the LOCATION line; verbosity 0 also drops the DETAIL, HINT and
    // CONTEXT lines.
    const Fields full = {{'S', "ERROR"}, {'C', "HY000"}, {'V', "1234"}, {'M', "bad syntax"},
                         {'P', "17"},    {'D', "d1"},    {'H', "h1"},   {'W', "w1"},
                         {'F', "lexer"}, {'L', "12"},    {'R', "scan"}};
    // Verbosity is 0 for terse, 1 for default and 2 for verbose. The separators in the expected
    // text stay when a field is absent: without S and V the line still has its colon and two
    // spaces, and C without V leaves "HY000/".
    struct Case {
        const char *name;
        unsigned protocol;
        int verbosity;
        Fields fields;
        const char *text;
    } cases[] = {
        {"protocol 3.6, default verbosity", 0x30006, 1,
         {{'S', "ERROR"}, {'V', "1234"}, {'M', "bad syntax"}}, "ERROR 1234:  bad syntax\n"},
        {"protocol 3.2 leaves the V field out", 0x30002, 1,
         {{'S', "ERROR"}, {'V', "1234"}, {'M', "bad syntax"}}, "ERROR :  bad syntax\n"},
        {"protocol 3.3 shows the V field", 0x30003, 1,
         {{'S', "ERROR"}, {'V', "1234"}, {'M', "bad syntax"}}, "ERROR 1234:  bad syntax\n"},
        {"verbose, every field", 0x30006, 2, full,
         "ERROR HY000/1234:  bad syntax at character 17\nDETAIL:  d1\nHINT:  h1\n"
         "CONTEXT:  w1\nLOCATION:  scan, lexer:12\n"},
        {"default, every field", 0x30006, 1, full,
         "ERROR 1234:  bad syntax at character 17\nDETAIL:  d1\nHINT:  h1\nCONTEXT:  w1\n"},
        {"terse, every field", 0x30006, 0, full, "ERROR 1234:  bad syntax at character 17\n"},
        {"verbose, state without V", 0x30006, 2,
         {{'S', "ERROR"}, {'C', "HY000"}, {'M', "m"}}, "ERROR HY000/:  m\n"},
        {"verbose, file without line", 0x30006, 2,
         {{'S', "ERROR"}, {'M', "m"}, {'F', "lexer"}, {'R', "scan"}},
         "ERROR :  m\nLOCATION:  scan, \n"},
        {"verbose, file only", 0x30006, 2, {{'S', "ERROR"}, {'M', "m"}, {'F', "lexer"}},
         "ERROR :  m\nLOCATION:  \n"},
        {"verbose, file and line without routine", 0x30006, 2,
         {{'S', "ERROR"}, {'M', "m"}, {'F', "lexer"}, {'L', "3"}}, "ERROR :  m\nLOCATION:  lexer:3\n"},
        {"no severity", 0x30006, 1, {{'M', "m"}}, ":  m\n"},
        {"no fields at all", 0x30006, 1, {}, ":  \n"},
        {"unknown codes stay out of the text", 0x30006, 2,
         {{'S', "WARNING"}, {'X', "extra"}, {'M', "careful"}}, "WARNING :  careful\n"},
        {"percent signs are text", 0x30006, 1, {{'S', "ERROR"}, {'M', "100%s %d"}},
         "ERROR :  100%s %d\n"},
    };
    for (const Case &c : cases) {
        // A new connection per case keeps the error text, result, protocol version and verbosity
        // of one case out of the next; the fixture's own connection is not used here.
        FedConnection fresh;
        PGconn *cn = fresh.conn;
        cn->protocolVersion = c.protocol;
        cn->errorVerbosity = c.verbosity;
        fresh.feed(wire::report('E', c.fields));
        char type;
        int body;
        // A failed ASSERT leaves the whole test, not just this case, so the name tells which row
        // stopped it.
        ASSERT_EQ(pqInputNextMessage(cn, &type, &body), 1) << c.name;
        ASSERT_EQ(pqReadReport(cn, true), 0) << c.name;
        EXPECT_EQ(fresh.error(), c.text) << c.name;
        ASSERT_NE(cn->currentResult, nullptr) << c.name;
        EXPECT_STREQ(cn->currentResult->errorText, c.text) << c.name;
        // The handler leaves closing the message to its caller, and closing must succeed once the
        // field list has been read.
        EXPECT_EQ(pqInputFinishMessage(cn->input), 0) << c.name;
    }
}

// M is sent twice, and the later one wins in both the stored field and the text. X has no place in
// the text but is still stored and can be looked up.
TEST_F(ReportTest, ErrorReplacesTheCurrentResultAndKeepsEveryField)
{
    conn->currentResult.reset(pqNewResult(conn, PGRES_TUPLES_OK));
    ASSERT_EQ(readReport(wire::report('E', {{'S', "ERROR"},
                                            {'C', "42601"},
                                            {'M', "syntax error"},
                                            {'X', "extra"},
                                            {'M', "second message"}}),
                         true),
              0);
    PGqueryResult *res = conn->currentResult.get();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQgetReportField(res, 'C'), "42601");
    EXPECT_STREQ(PQgetReportField(res, 'X'), "extra");
    EXPECT_STREQ(PQgetReportField(res, 'M'), "second message");  // the newest of a code
    EXPECT_EQ(fed.error(), "ERROR :  second message\n");
    EXPECT_TRUE(notices.empty());
}

TEST_F(ReportTest, NoticeGoesToTheReceiverAndChangesNothingElse)
{
    PGqueryResult *current = pqNewResult(conn, PGRES_TUPLES_OK);
    conn->currentResult.reset(current);
    // Text put here beforehand shows whether the handler writes to or clears the error buffer,
    // which an empty buffer would not reveal for clearing.
    textBufferFormat(&conn->errorText, "unchanged\n");
    ASSERT_EQ(readReport(wire::report('N', {{'S', "NOTICE"}, {'M', "hello"}, {'D', "more"}}),
                         false),
              0);
    EXPECT_EQ(notices, (std::vector<std::string>{"notice: NOTICE :  hello\nDETAIL:  more\n"}));
    EXPECT_EQ(conn->currentResult.get(), current);
    EXPECT_EQ(fed.error(), "unchanged\n");
}

// When the current result is a description, the notice bypasses the receiver. It becomes a
// nonfatal error result that takes the current place and links the description behind it, so the
// description must survive the replacement. Description index 0 then means the linked one, not the
// new head.
TEST_F(ReportTest, NoticeTakesOverACommandDescription)
{
    PGqueryResult *description = pqNewResult(conn, PGRES_COMMAND_OK);
    description->resultKind = 1;
    pqCopyCommandTag(description, "SELECT");
    conn->currentResult.reset(description);
    ASSERT_EQ(readReport(wire::report('N', {{'S', "WARNING"}, {'M', "w"}}), false), 0);
    EXPECT_TRUE(notices.empty());
    PGqueryResult *res = conn->currentResult.get();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_NONFATAL_ERROR);
    EXPECT_EQ(res->nextDescription, description);
    EXPECT_STREQ(PQdescriptionTag(res, 0), "SELECT");
    EXPECT_STREQ(res->errorText, "WARNING :  w\n");
    EXPECT_EQ(fed.error(), "WARNING :  w\n");
}

// An error takes the same route as the notice above, but its result is fatal. The pointer
// comparison shows that the description itself is linked, not a copy.
TEST_F(ReportTest, ErrorKeepsTheDescriptionChainBehindIt)
{
    PGqueryResult *description = pqNewResult(conn, PGRES_COMMAND_OK);
    description->resultKind = 1;
    conn->currentResult.reset(description);
    ASSERT_EQ(readReport(wire::report('E', {{'S', "ERROR"}, {'M', "e"}}), true), 0);
    ASSERT_NE(conn->currentResult.get(), nullptr);
    EXPECT_EQ(conn->currentResult->status, PGRES_FATAL_ERROR);
    EXPECT_EQ(conn->currentResult->nextDescription, description);
}

TEST_F(ReportTest, ErrorDuringBufferedBulkLoadLeavesTheDriversResultAlone)
{
    PGqueryResult *driverResult = pqNewResult(conn, PGRES_TUPLES_OK);
    conn->currentResult.reset(driverResult);
    conn->pendingQueryKind = KIND_BULK_LOAD;
    // Bulk load together with buffering by byte size is the case in which the current result
    // belongs to the driver: the handler must let go of it without freeing it.
    conn->bufferingMode = BUFFER_BY_BYTE_SIZE;
    ASSERT_EQ(readReport(wire::report('E', {{'S', "ERROR"}, {'M', "load failed"}}), true), 0);
    ASSERT_NE(conn->currentResult.get(), nullptr);
    EXPECT_NE(conn->currentResult.get(), driverResult);
    EXPECT_EQ(conn->currentResult->status, PGRES_FATAL_ERROR);
    EXPECT_EQ(driverResult->status, PGRES_TUPLES_OK);  // still alive, owned by the driver
    // The connection no longer holds this result, so the test frees it in the driver's place.
    PQfreeResult(driverResult);
}

TEST_F(ReportTest, IncompleteReportChangesNothing)
{
    // The field list lacks its closing zero byte; the dispatcher's check has been passed, so
    // the handler meets the end of the buffered bytes.
    PGqueryResult *current = pqNewResult(conn, PGRES_TUPLES_OK);
    conn->currentResult.reset(current);
    std::string bytes = wire::report('E', {{'S', "ERROR"}, {'M', "m"}});
    // Both fields are still whole, so the handler can read S and M before it runs out of bytes. It
    // must publish nothing until it has seen the end of the list.
    bytes.pop_back();
    EXPECT_EQ(readReport(bytes, true), -1);
    EXPECT_EQ(conn->currentResult.get(), current);
    EXPECT_EQ(fed.error(), "");
}

// Runs the dispatcher over a whole exchange. The row received before the error never surfaces: the
// one result taken is the error, with an empty command tag.
TEST_F(ReportTest, ErrorWhileBusyEndsTheCommand)
{
    std::vector<std::string> results;
    fed.feed(wire::rowDescription(0x30006, wire::textColumns({"a"})) + wire::dataRow({"1"}) +
             wire::report('E', {{'S', "ERROR"}, {'M', "division by zero"}}) +
             wire::readyForQuery('E'));
    wire::pump(conn, results);
    EXPECT_EQ(results, (std::vector<std::string>{
                           "PGRES_FATAL_ERROR tag= error=ERROR :  division by zero\n"}));
    // The 'E' carried by the ready message sets this state.
    EXPECT_EQ(conn->transactionState, 3);
}

}  // namespace
