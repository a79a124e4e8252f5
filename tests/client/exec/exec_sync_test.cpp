// Synchronous calls: the batch-execution sequence (prepare, describe with the chained command
// description, execution with parameters as pieces and as NULL), parse-only and parse-and-query,
// the information request, the function-call entry, text escaping and the client locale.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exec/commands.h"
#include "core/notices.h"
#include "exec_fixture.h"

using namespace exectest;

namespace {

// Parameter description in the 3.6 layout: empty type table, then per parameter a direct type
// reference, int32 attribute and int16 flag.
std::string parameterDescription(const std::vector<int32_t> &types)
{
    // Types {23, 25} give 2 + 4 + 2 * 11 = 28 body bytes: the count, the empty table's size, then
    // 1 + 4 + 4 + 2 bytes for each parameter.
    Body b;
    b.i16(static_cast<int>(types.size()));
    // Without parameters the body stops after the two-byte count; the type table's size is left
    // out as well.
    if (!types.empty()) {
        b.i32(0);
        for (int32_t t : types)
            b.i8(0).i32(t).i32(0).i16(0);
    }
    return message('t', b);
}

std::string commandDescription(const std::string &tag, int flag, const std::string &text)
{
    return message('m', Body().str(tag).i16(flag).str(text));
}

// Each answer is queued before the call it belongs to: the call blocks on the test's own thread,
// so nobody could send the answer later. It waits in the socket until the client reads it.
TEST(ExecSync, DescribeChainsTheCommandDescriptionBehindTheParameters)
{
    struct Case {
        const char *name;
        std::string answer;
        int params;
        int columns;
        std::string tag;
    } cases[] = {
        {"statement returning rows",
         parameterDescription({23, 25}) + rowDescription({"a", "b"}) +
             commandDescription("SELECT", 0, "select a, b from t where x = ? and y = ?") + ready(),
         2, 2, "SELECT"},
        {"statement without rows",
         parameterDescription({23}) + commandDescription("INSERT", 1, "insert into t values (?)") +
             ready(),
         1, 0, "INSERT"},
        {"statement without parameters",
         parameterDescription({}) + commandDescription("UPDATE", 0, "update t set a = 1") + ready(),
         0, 0, "UPDATE"},
    };
    // Each case gets its own connection, so sent() holds the messages of that case alone and no
    // unread answer carries over.
    for (const Case &c : cases) {
        ReadyConnection rc;
        rc.peerSend(c.answer);
        PGqueryResult *res = PQdescribeStatement(rc.conn, "stmt1");
        ASSERT_NE(res, nullptr) << c.name << ": " << rc.error();
        EXPECT_EQ(PQgetResultStatus(res), PGRES_COMMAND_OK) << c.name;
        EXPECT_EQ(PQparamCount(res), c.params) << c.name;
        // Index 0 exists only when there are parameters; the cases that have them both start with
        // type 23.
        if (c.params > 0) {
            EXPECT_EQ(PQparamTypeId(res, 0), 23u) << c.name;
        }
        EXPECT_EQ(PQcolumnCount(res), c.columns) << c.name;
        // Asserted rather than expected, because the tag at index 0 is read next.
        ASSERT_EQ(PQdescriptionCount(res), 1) << c.name;
        EXPECT_STREQ(PQdescriptionTag(res, 0), c.tag.c_str()) << c.name;
        PQfreeResult(res);
        // One call sends both messages: the describe with kind 'S' and the name, then the sync
        // with an empty body that the ready-for-query answers.
        EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{{'D', Body().i8('S').str("stmt1").bytes},
                                                         {'S', ""}}))
            << c.name;
        EXPECT_EQ(rc.conn->queryState, QUERY_IDLE) << c.name;
    }

    ReadyConnection rc;
    // A portal's answer has no parameter description; the row description comes first, and the
    // command description still chains behind it.
    rc.peerSend(rowDescription({"x"}) + commandDescription("SELECT", 0, "") + ready());
    PGqueryResult *portal = PQdescribeOpenPortal(rc.conn, nullptr);
    EXPECT_EQ(PQcolumnCount(portal), 1);
    EXPECT_EQ(PQdescriptionCount(portal), 1);
    PQfreeResult(portal);
    // The null name passed above goes out as an empty string, with kind 'P' in place of 'S'.
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{{'D', Body().i8('P').str("").bytes},
                                                     {'S', ""}}));
    // The major version sits in the upper 16 bits, so 0x20000 is 2.0 and falls below the required
    // 3.0. The call returns null and leaves its reason on the connection.
    rc.conn->protocolVersion = 0x20000;
    EXPECT_EQ(PQdescribeStatement(rc.conn, "s"), nullptr);
    EXPECT_EQ(rc.error(), "function requires at least protocol version 3.0\n");
}

TEST(ExecSync, ClosingAPreparedStatementIsAnExchangeOfItsOwn)
{
    ReadyConnection rc;
    rc.peerSend(message('3') + ready());
    EXPECT_EQ(take(PQclosePreparedStatement(rc.conn, "_PLAN1")), "PGRES_COMMAND_OK tag=");
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{{'C', Body().i8('S').str("_PLAN1").bytes},
                                                     {'S', ""}}));
    // Idle again means that the ready-for-query was consumed within the call, not left for the
    // next one.
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);

    // The server's refusal is the result; the ready-for-query behind it is taken as well, so
    // the next command gets its own answer.
    rc.peerSend(errorReport("no such statement", "26000") + ready());
    // The result is kept instead of going through take(), since its status is checked on its own
    // before it is freed.
    PGqueryResult *refused = PQclosePreparedStatement(rc.conn, "gone");
    EXPECT_EQ(PQgetResultStatus(refused), PGRES_FATAL_ERROR);
    // The error text holds severity and message only; the state 26000 from the report does not
    // show up in it.
    EXPECT_EQ(rc.error(), errorText("no such statement"));
    PQfreeResult(refused);
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
    rc.peerSend(rowDescription({"a"}) + complete("SELECT 0") + ready());
    EXPECT_EQ(take(PQexec(rc.conn, "select a from t")), "PGRES_TUPLES_OK tag=SELECT 0 cols=a");

    // A null name yields no result at all, unlike the server's refusal above, which is a result
    // with a fatal status.
    EXPECT_EQ(PQclosePreparedStatement(rc.conn, nullptr), nullptr);
    EXPECT_EQ(rc.error(), "statement name is a null pointer\n");
    EXPECT_EQ(PQclosePreparedStatement(nullptr, "s"), nullptr);
}

TEST(ExecSync, PreparedStatementRunsWithPiecesAndNullParameters)
{
    // The three calls below share this connection and sent() is read once at the end, so the
    // expected list covers prepare and both executions in order.
    ReadyConnection rc;
    rc.peerSend(message('1') + ready());
    EXPECT_EQ(take(PQprepareStatement(rc.conn, "ins", "insert into t values (?, ?, ?)", 0,
                                      nullptr)),
              "PGRES_COMMAND_OK tag=");

    // Parameter 0 from three pieces, 1 NULL, 2 an empty value (not NULL).
    const char *pieces0[] = {"ab", "", "cde"};
    // The piece lengths add up to the parameter's total in lengths: 2 + 0 + 3 = 5. An empty piece
    // in the middle adds nothing and does not end the value.
    const int pieceLengths0[] = {2, 0, 3};
    const char *pieces2[] = {""};
    const int pieceLengths2[] = {0};
    // With piece counts given, each entry points to an array of pieces rather than to the bytes,
    // hence the casts. A null entry is what makes a parameter NULL; its length of 0 is the same as
    // that of the empty value.
    const char *const values[] = {reinterpret_cast<const char *>(pieces0), nullptr,
                                  reinterpret_cast<const char *>(pieces2)};
    const int lengths[] = {5, 0, 0};
    const int counts[] = {3, 0, 1};
    const int *const pieceLengths[] = {pieceLengths0, nullptr, pieceLengths2};
    rc.peerSend(message('2') + message('n') + complete("INSERT 0 1") + ready());
    EXPECT_EQ(take(PQexecStatementPiecesInto(rc.conn, "ins", 3, nullptr, values, lengths, counts,
                                             pieceLengths, nullptr, 0, nullptr, -1)),
              "PGRES_COMMAND_OK tag=INSERT 0 1");
    // The first result is handed out; the rest of the answer goes with the next command.
    rc.peerSend(message('2') + rowDescription({"v"}) + wire::dataRow({nullptr}) +
                complete("SELECT 1") + ready());
    // Here the counts and piece lengths are null pointers, so this call takes the plain form in
    // which entries are not arrays of pieces.
    const char *const plainValues[] = {nullptr};
    const int plainLengths[] = {0};
    EXPECT_EQ(take(PQexecStatementPiecesInto(rc.conn, "sel", 1, nullptr, plainValues,
                                             plainLengths, nullptr, nullptr, nullptr, 0, nullptr,
                                             -1)),
              "PGRES_TUPLES_OK tag=SELECT 1 cols=v [NULL]");

    // Both executions end alike: describe the unnamed portal, execute it, sync. Only the 'B'
    // message in front differs.
    std::vector<ClientMessage> tail = {{'D', Body().i8('P').str("").bytes},
                                       {'E', Body().str("").i32(0).bytes},
                                       {'S', ""}};
    // In the 'B' message the pieces arrive joined as length 5 and "abcde". NULL is length -1 and
    // the empty value length 0, both with no bytes behind them.
    std::vector<ClientMessage> expected = {
        {'P', Body().str("ins").str("insert into t values (?, ?, ?)").i16(0).bytes},
        {'S', ""},
        {'B', Body().str("").str("ins").i16(0).i16(3).i32(5).raw("abcde").i32(-1).i32(0)
                  .i16(1).i16(0).bytes}};
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.push_back({'B', Body().str("").str("sel").i16(0).i16(1).i32(-1).i16(1).i16(0).bytes});
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(rc.sent(), expected);
}

TEST(ExecSync, ParseOnlyAndParseAndQuery)
{
    ReadyConnection rc;
    rc.peerSend(message('1') + ready());
    EXPECT_EQ(take(PQparseOnly(rc.conn, "select 1")), "PGRES_COMMAND_OK tag=");
    rc.peerSend(message('1') + rowDescription({"one"}) + wire::dataRow({"1"}) +
                complete("SELECT 1") + ready());
    // The parse completion is a result of its own; the query's rows follow it.
    PGqueryResult *first = PQexecParsedInto(rc.conn, "select 1", nullptr, -1);
    EXPECT_EQ(describe(first), "PGRES_COMMAND_OK tag=");
    // The first result is handed to this call, so it may be freed only afterwards.
    PGqueryResult *rows = PQnextResultAfter(rc.conn, first);
    EXPECT_EQ(take(rows), "PGRES_TUPLES_OK tag=SELECT 1 cols=one [1]");
    PQfreeResult(first);
    // Null marks the end of the results; this call also takes the remaining ready-for-query.
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    // Both calls send the same 'P' body. Parse-only closes it with a sync, while the combined call
    // puts the query itself behind it and gets a single ready-for-query for both.
    Body parse = Body().str("").str("select 1").i16(0);
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{{'P', parse.bytes},
                                                     {'S', ""},
                                                     {'P', parse.bytes},
                                                     {'Q', Body().str("select 1").bytes}}));
}

TEST(ExecSync, InformationRequestFillsTheResult)
{
    ReadyConnection rc;
    // No ready-for-query is queued: the '_' message itself ends this exchange. Its 64-bit value
    // needs more than 32 bits, so a cut to the lower half would show up as 2.
    rc.peerSend(rowDescription({"k", "v"}) + wire::dataRow({"a", "1"}) +
                message('_', Body().i32(3).i32(0).i64(0x1'0000'0002LL)));
    PGqueryResult *res = PQinfoRequest(rc.conn, nullptr, 3, 1, -2);
    EXPECT_EQ(describe(res), "PGRES_TUPLES_OK tag= cols=k,v [a|1]");
    EXPECT_EQ(PQinfoWord1(res), 3);
    EXPECT_EQ(PQinfoWord2(res), 0);
    EXPECT_EQ(PQinfoValue(res), 0x1'0000'0002LL);
    PQfreeResult(res);
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
    // The request uses the same layout as the answer, two 32-bit words and a 64-bit value; -2
    // checks that the sign survives the widening.
    EXPECT_EQ(rc.sent(),
              (std::vector<ClientMessage>{{'_', Body().i32(3).i32(1).i64(-2).bytes}}));

    // The state is forced by hand to reach the check for a running command; no command was
    // started, so it is simply put back afterwards.
    rc.conn->queryState = QUERY_BUSY;
    EXPECT_EQ(PQinfoRequest(rc.conn, nullptr, 1, 0, 0), nullptr);
    EXPECT_EQ(rc.error(), "another command is already in progress\n");
    rc.conn->queryState = QUERY_IDLE;
}

TEST(ExecSync, FunctionCallNeedsAnIdleConnection)
{
    ReadyConnection rc;
    // The length starts at a value the answer does not contain, so the 4 expected below must have
    // been stored by the call.
    int value = 0, length = 99;
    FunctionArg arg{};
    arg.length = 4;
    arg.isInteger = 1;
    arg.value.integer = 41;
    rc.peerSend(message('V', Body().i32(4).i32(42)) + ready());
    EXPECT_EQ(take(PQcallFunction(rc.conn, 1234, &value, &length, 1, &arg, 1)),
              "PGRES_COMMAND_OK tag=");
    EXPECT_EQ(value, 42);
    EXPECT_EQ(length, 4);
    // After the function number and two 16-bit ones comes the argument count, then length 4 and
    // the value 41, then the closing 16-bit field.
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{
                             {'F', Body().i32(1234).i16(1).i16(1).i16(1).i32(4).i32(41).i16(1)
                                       .bytes}}));

    // Each case spoils one precondition of an otherwise ready connection. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    struct Case {
        const char *name;
        void (*setUp)(PGconn *);
    } cases[] = {
        {"busy", [](PGconn *c) { c->queryState = QUERY_BUSY; }},
        {"result pending", [](PGconn *c) { c->currentResult.reset(pqNewResult(c, PGRES_COMMAND_OK)); }},
        {"no socket", [](PGconn *c) { c->socketFd = -1; }},
    };
    for (const Case &c : cases) {
        ReadyConnection bad;
        c.setUp(bad.conn);
        // Set anew for each case: the 0 expected below then proves that the refused call cleared
        // the length itself.
        length = 99;
        EXPECT_EQ(PQcallFunction(bad.conn, 1, &value, &length, 1, &arg, 1), nullptr) << c.name;
        EXPECT_EQ(length, 0) << c.name;
        EXPECT_EQ(bad.error(), "connection in wrong state\n") << c.name;
        bad.conn->queryState = QUERY_IDLE;
    }
    // The length is cleared even without a connection, so a caller never sees a stale one after
    // these refusals.
    length = 99;
    EXPECT_EQ(PQcallFunction(nullptr, 1, &value, &length, 1, &arg, 1), nullptr);
    EXPECT_EQ(length, 0);
}

TEST(ExecSync, EscapeTextDoublesQuotesAndBackslashes)
{
    // The length is an upper limit: "ab\0cd" has five characters, but copying ends at the NUL
    // after two.
    struct Case {
        const char *name;
        const char *from;
        size_t length;
        const char *expected;
    } cases[] = {
        {"quote and backslash", "it's\\", 5, "it''s\\\\"},
        {"stops at the length", "abcdef", 3, "abc"},
        {"stops at the NUL", "ab\0cd", 5, "ab"},
        {"empty", "", 0, ""},
        {"only specials", "''\\", 3, "''''\\\\"},
    };
    for (const Case &c : cases) {
        // The longest input taken is 5 characters; even if each were doubled, 11 bytes with the
        // terminator would do.
        char to[32];
        // The filler makes the terminator the callee's job: without one, the string comparison
        // would run on into the Z bytes. The returned count leaves the terminator out, as strlen
        // does.
        memset(to, 'Z', sizeof to);
        EXPECT_EQ(PQescapeText(to, c.from, c.length), strlen(c.expected)) << c.name;
        EXPECT_STREQ(to, c.expected) << c.name;
    }
}

TEST(ExecSync, ClientLocaleIsSetThroughAStatement)
{
    ReadyConnection rc;
    EXPECT_EQ(PQclientLocale(rc.conn), nullptr);
    // Stores the parameter as a server report would; until then the locale is null.
    ASSERT_EQ(pqSaveParameterStatus(rc.conn, "client_locale", "en_US@collation=binary"), 0);
    EXPECT_STREQ(PQclientLocale(rc.conn), "en_US@collation=binary");

    rc.peerSend(complete("SET") + ready());
    EXPECT_EQ(PQsetClientLocale(rc.conn, "it's"), 0);
    rc.peerSend(errorReport("invalid locale") + ready());
    EXPECT_EQ(PQsetClientLocale(rc.conn, "xx"), -1);
    // The quote in "it's" is doubled inside the literal. The refused "xx" was sent too, so its -1
    // comes from the server's answer.
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{
                             {'Q', Body().str("set locale to 'it''s'").bytes},
                             {'Q', Body().str("set locale to 'xx'").bytes}}));

    // These lengths sit on either side of the limit: 109 characters are accepted, 110 are refused.
    std::string longest(109, 'l');
    std::string tooLong(110, 'l');
    EXPECT_EQ(PQsetClientLocale(rc.conn, tooLong.c_str()), -1);
    // A quote alone was accepted above, so the refusal here is due to other characters in the
    // name.
    EXPECT_EQ(PQsetClientLocale(rc.conn, "en\\'; drop table t; --"), -1);
    EXPECT_EQ(PQsetClientLocale(rc.conn, nullptr), -1);
    EXPECT_EQ(PQsetClientLocale(nullptr, "en"), -1);
    // None of the four refused calls wrote anything, so no answer had to be queued for them.
    EXPECT_EQ(rc.sent(), std::vector<ClientMessage>{});
    rc.peerSend(complete("SET") + ready());
    EXPECT_EQ(PQsetClientLocale(rc.conn, longest.c_str()), 0);

    // The stored locale is still there, but outside the ready state it is not handed out, nor can
    // it be set.
    rc.conn->connState = CONN_AWAITING_READY;
    EXPECT_EQ(PQclientLocale(rc.conn), nullptr);
    EXPECT_EQ(PQsetClientLocale(rc.conn, "en"), -1);
    EXPECT_EQ(PQclientLocale(nullptr), nullptr);
    rc.conn->connState = CONN_READY;
}

}  // namespace
