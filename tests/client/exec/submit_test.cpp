// Command submission: the exact messages of every send call, the entry checks and argument
// checks (with nothing sent and the exchange left idle), the calls used inside an exchange,
// non-blocking sends against a full socket, and a send to a server that has gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exec/commands.h"
#include "exec_fixture.h"
#include "io/socket_io.h"

using namespace exectest;

namespace {

// One row of the send table. The messages the peer received must equal `expected` in number, order
// and bytes, and `kind` is compared with `pendingQueryKind` after the send.
struct SendCase {
    const char *name;
    std::function<int(PGconn *)> send;
    std::vector<ClientMessage> expected;
    int kind;
};

// Builds the body of a Parse message: statement name, query text, a 16-bit count of type ids, then
// each id as 32 bits. With an empty `types` the body ends after a count of 0, which is also what
// the case with two parameters but no type array expects.
Body parse(const std::string &statement, const std::string &query, std::vector<int64_t> types)
{
    Body b;
    b.str(statement).str(query).i16(static_cast<int>(types.size()));
    for (int64_t t : types)
        b.i32(t);
    return b;
}

// The tail every execution of a bound statement carries: describe portal, execute, sync.
std::vector<ClientMessage> executeTail()
{
    // The empty strings name the unnamed portal, the one the Bind messages below create. The 0 in
    // Execute is the row limit, and 0 means no limit in the protocol.
    return {{'D', Body().i8('P').str("").bytes}, {'E', Body().str("").i32(0).bytes}, {'S', ""}};
}

// Takes `head` by value, so the tail is appended to a private copy and the caller can pass a
// braced list holding just the Bind message.
std::vector<ClientMessage> withTail(std::vector<ClientMessage> head)
{
    for (const ClientMessage &m : executeTail())
        head.push_back(m);
    return head;
}

// A null pointer marks SQL NULL. It goes out as length -1 with no bytes after it, so the 0 at the
// same index in `kThreeLengths` never reaches the wire.
const char *const kThreeValues[] = {"abc", nullptr, "xy"};
const int kThreeLengths[] = {3, 0, 2};
// The second id is 0x19 = 25 once the upper half is cut off, which is why the expected messages
// carry 23 and 25.
const uint64_t kTwoTypes[] = {23, 0x1'0000'0019ULL};  // only the low 32 bits go out

// Pieces: parameter 0 from two pieces, parameter 1 NULL by a piece count of 0.
const char *const kPiecesOf0[] = {"hel", "lo"};
const int kPieceLengthsOf0[] = {3, 2};
// When piece counts are given, a value slot holds the address of an array of piece pointers
// instead of the bytes themselves, hence the cast. The slot, the count and the lengths at one
// index must agree.
const char *const kPieceValues[] = {reinterpret_cast<const char *>(kPiecesOf0), nullptr};
// The total for parameter 0 must be the sum of its pieces, 3 + 2 = 5, because that total is the
// length written before the joined bytes "hello".
const int kPieceLengthsTotal[] = {5, 0};
const int kPieceCounts[] = {2, 0};
const int *const kPieceLengths[] = {kPieceLengthsOf0, nullptr};
// One format code per parameter: text for the first, binary for the second.
const int kFormats[] = {0, 1};

std::vector<SendCase> sendCases()
{
    return {
        {"simple query", [](PGconn *c) { return PQsendSimpleQuery(c, "select 1"); },
         {{'Q', Body().str("select 1").bytes}}, KIND_SIMPLE},
        {"parse and query", [](PGconn *c) { return PQsendParseAndQuery(c, "select 2"); },
         {{'P', parse("", "select 2", {}).bytes}, {'Q', Body().str("select 2").bytes}},
         KIND_SIMPLE},
        {"parse only", [](PGconn *c) { return PQsendParseOnly(c, "select 3"); },
         {{'P', parse("", "select 3", {}).bytes}, {'S', ""}}, KIND_SIMPLE},
        {"prepare without parameters",
         [](PGconn *c) { return PQsendPrepareStatement(c, "s1", "select 4", 0, nullptr); },
         {{'P', parse("s1", "select 4", {}).bytes}, {'S', ""}}, KIND_PREPARE},
        {"prepare with two parameters but no type array",
         [](PGconn *c) { return PQsendPrepareStatement(c, "s2", "select ?, ?", 2, nullptr); },
         {{'P', parse("s2", "select ?, ?", {}).bytes}, {'S', ""}}, KIND_PREPARE},
        {"prepare with two type ids",
         [](PGconn *c) { return PQsendPrepareStatement(c, "s3", "select ?, ?", 2, kTwoTypes); },
         {{'P', parse("s3", "select ?, ?", {23, 25}).bytes}, {'S', ""}}, KIND_PREPARE},
        {"bind with a NULL middle value",
         [](PGconn *c) {
             // No formats are given, so the format count is 0 and the parameter count of 3 follows
             // at once. The values are then 3 "abc", -1 for the NULL and 2 "xy". The closing pair
             // is one result format code, 0 for text.
             return PQsendStatementPieces(c, "s4", 3, nullptr, kThreeValues, kThreeLengths,
                                          nullptr, nullptr, nullptr, 0);
         },
         withTail({{'B', Body().str("").str("s4").i16(0).i16(3).i32(3).raw("abc").i32(-1)
                              .i32(2).raw("xy").i16(1).i16(0).bytes}}),
         KIND_EXTENDED},
        {"bind with types, formats, pieces and a piece count of 0",
         [](PGconn *c) {
             // Expected order after the two names: 2 format codes (0, 1), the parameter count 2,
             // then the type ids 23 and 25 with no count of their own, then the values. The final
             // argument 1 comes back as the single result format code at the end.
             return PQsendStatementPieces(c, "s5", 2, kTwoTypes, kPieceValues, kPieceLengthsTotal,
                                          kPieceCounts, kPieceLengths, kFormats, 1);
         },
         withTail({{'B', Body().str("").str("s5").i16(2).i16(0).i16(1).i16(2).i32(23).i32(25)
                              .i32(5).raw("hello").i32(-1).i16(1).i16(1).bytes}}),
         KIND_EXTENDED},
        {"pieces without a lengths array: each value is as long as its pieces",
         [](PGconn *c) {
             // Without totals, the length has to be added up from `kPieceLengthsOf0`: 3 + 2 = 5.
             // The result must match what an explicit total of 5 would give.
             return PQsendStatementPieces(c, "s8", 2, nullptr, kPieceValues, nullptr,
                                          kPieceCounts, kPieceLengths, nullptr, 0);
         },
         withTail({{'B', Body().str("").str("s8").i16(0).i16(2).i32(5).raw("hello").i32(-1)
                              .i16(1).i16(0).bytes}}),
         KIND_EXTENDED},
        {"bind without values sends every parameter as NULL",
         [](PGconn *c) {
             // The parameter count still decides how many values are written: a count of 2 with no
             // value array gives two lengths of -1.
             return PQsendStatementPieces(c, "s6", 2, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, 0);
         },
         withTail({{'B', Body().str("").str("s6").i16(0).i16(2).i32(-1).i32(-1).i16(1).i16(0)
                              .bytes}}),
         KIND_EXTENDED},
        {"describe statement", [](PGconn *c) { return PQsendDescribeStatement(c, "s7"); },
         {{'D', Body().i8('S').str("s7").bytes}, {'S', ""}}, KIND_DESCRIBE},
        {"describe unnamed portal", [](PGconn *c) { return PQsendDescribeOpenPortal(c, nullptr); },
         {{'D', Body().i8('P').str("").bytes}, {'S', ""}}, KIND_DESCRIBE},
    };
}

TEST(Submit, EachCallSendsItsMessagesAndStartsTheExchange)
{
    for (const SendCase &c : sendCases()) {
        // A new connection for each case, because a successful send leaves the exchange busy and
        // the entry check would refuse the next one.
        ReadyConnection rc;
        ASSERT_EQ(c.send(rc.conn), 1) << c.name << ": " << rc.error();
        EXPECT_EQ(rc.sent(), c.expected) << c.name;
        EXPECT_EQ(rc.conn->queryState, QUERY_BUSY) << c.name;
        EXPECT_EQ(rc.conn->pendingQueryKind, c.kind) << c.name;
        // The connection is in blocking mode here, so the call must have flushed all its output
        // before returning, including messages much smaller than a send chunk.
        EXPECT_EQ(rc.conn->sendPending, 0) << c.name;
        EXPECT_EQ(rc.error(), "") << c.name;
    }
}

// Covers two kinds of refusal: the connection or exchange is in the wrong state, or an argument is
// null. Both must return 0, set exactly the listed text and leave no bytes for the peer to read.
TEST(Submit, RefusalsSendNothingAndLeaveTheExchangeIdle)
{
    struct Case {
        const char *name;
        std::function<void(PGconn *)> setUp;
        std::function<int(PGconn *)> send;
        const char *text;
    } cases[] = {
        {"not ready", [](PGconn *c) { c->connState = CONN_AWAITING_READY; },
         [](PGconn *c) { return PQsendSimpleQuery(c, "select 1"); },
         "no connection to the server\n"},
        {"command in progress", [](PGconn *c) { c->queryState = QUERY_BUSY; },
         [](PGconn *c) { return PQsendSimpleQuery(c, "select 1"); },
         "another command is already in progress\n"},
        {"COPY in progress", [](PGconn *c) { c->queryState = QUERY_COPY_IN; },
         [](PGconn *c) { return PQsendStatementPieces(c, "s", 0, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, 0); },
         "another command is already in progress\n"},
        {"null query", [](PGconn *) {}, [](PGconn *c) { return PQsendSimpleQuery(c, nullptr); },
         "command string is a null pointer\n"},
        {"null query to parse", [](PGconn *) {},
         [](PGconn *c) { return PQsendParseAndQuery(c, nullptr); },
         "command string is a null pointer\n"},
        {"null query to parse only", [](PGconn *) {},
         [](PGconn *c) { return PQsendParseOnly(c, nullptr); },
         "command string is a null pointer\n"},
        {"null name is checked before the query", [](PGconn *) {},
         [](PGconn *c) { return PQsendPrepareStatement(c, nullptr, nullptr, 0, nullptr); },
         "statement name is a null pointer\n"},
        {"null query to prepare", [](PGconn *) {},
         [](PGconn *c) { return PQsendPrepareStatement(c, "s", nullptr, 0, nullptr); },
         "command string is a null pointer\n"},
        {"null statement name to bind", [](PGconn *) {},
         [](PGconn *c) { return PQsendStatementPieces(c, nullptr, 0, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, 0); },
         "statement name is a null pointer\n"},
        {"describe under protocol 2", [](PGconn *c) { c->protocolVersion = 0x20000; },
         [](PGconn *c) { return PQsendDescribeStatement(c, "s"); },
         "function requires at least protocol version 3.0\n"},
    };
    for (const Case &c : cases) {
        ReadyConnection rc;
        c.setUp(rc.conn);
        // Read after `setUp`, since two cases start out busy or in COPY. The rule checked is that
        // a refusal leaves the state unchanged, whatever it was.
        int stateBefore = rc.conn->queryState;
        EXPECT_EQ(c.send(rc.conn), 0) << c.name;
        EXPECT_EQ(rc.error(), c.text) << c.name;
        EXPECT_EQ(rc.sent(), std::vector<ClientMessage>{}) << c.name;
        EXPECT_EQ(rc.conn->queryState, stateBefore) << c.name;
        rc.conn->queryState = QUERY_IDLE;
    }
    // With no connection there is nowhere to put an error text, so the return value is the only
    // thing to check.
    EXPECT_EQ(PQsendSimpleQuery(nullptr, "x"), 0);
    EXPECT_EQ(PQsendDescribeStatement(nullptr, "x"), 0);
}

TEST(Submit, RequestsInsideAnExchangeNeedOnlyAReadyConnection)
{
    struct Case {
        const char *name;
        std::function<int(PGconn *)> send;
        ClientMessage expected;
    } cases[] = {
        {"close statement", [](PGconn *c) { return PQcloseStatement(c, "s1"); },
         {'C', Body().i8('S').str("s1").bytes}},
        {"close portal", [](PGconn *c) { return PQcloseOpenPortal(c, nullptr); },
         {'C', Body().i8('P').str("").bytes}},
        {"flush", [](PGconn *c) { return PQrequestFlush(c); }, {'H', ""}},
        {"sync", [](PGconn *c) { return PQrequestSync(c); }, {'S', ""}},
    };
    for (const Case &c : cases) {
        ReadyConnection rc;
        rc.conn->queryState = QUERY_BUSY;  // no entry check: they work inside an exchange
        // Set to a known kind so the check below can show that these requests do not replace the
        // kind of the command already running.
        rc.conn->pendingQueryKind = KIND_EXTENDED;
        ASSERT_EQ(c.send(rc.conn), 1) << c.name;
        EXPECT_EQ(rc.sent(), std::vector<ClientMessage>{c.expected}) << c.name;
        EXPECT_EQ(rc.conn->queryState, QUERY_BUSY) << c.name;
        EXPECT_EQ(rc.conn->pendingQueryKind, KIND_EXTENDED) << c.name;

        // The same call on the same connection must now fail, which leaves the connection state as
        // the one condition that made the difference.
        rc.conn->connState = CONN_FAILED;
        EXPECT_EQ(c.send(rc.conn), 0) << c.name;
        EXPECT_EQ(c.send(nullptr), 0) << c.name;
    }
}

TEST(Submit, NonBlockingModeSwitchRules)
{
    ReadyConnection rc;
    EXPECT_EQ(PQsetNonBlockingMode(nullptr, 1), -1);
    EXPECT_EQ(PQnonBlockingMode(nullptr), 0);
    EXPECT_EQ(PQsetNonBlockingMode(rc.conn, 0), 0);  // already so
    // Any nonzero argument means on; the getter then reports 1, not the 7 passed in.
    EXPECT_EQ(PQsetNonBlockingMode(rc.conn, 7), 0);
    EXPECT_EQ(PQnonBlockingMode(rc.conn), 1);
    EXPECT_TRUE(rc.conn->nonBlocking);
    EXPECT_EQ(PQsetNonBlockingMode(rc.conn, 0), 0);
    EXPECT_EQ(PQnonBlockingMode(rc.conn), 0);
    // A failed connection refuses the switch with -1, and the mode, turned off just above, still
    // reads as 0.
    rc.conn->connState = CONN_FAILED;
    EXPECT_EQ(PQsetNonBlockingMode(rc.conn, 1), -1);
    EXPECT_EQ(PQnonBlockingMode(rc.conn), 0);
}

// Fills the client's send path until the kernel takes nothing more.
std::string bigQuery(size_t size)
{
    // The text is 8 + `size` + 1 characters long: the opening `select '`, the filler and the
    // closing quote.
    std::string q = "select '";
    q.append(size, 'x');
    q += "'";
    return q;
}

TEST(Submit, NonBlockingSendAgainstAFullSocketSucceedsWithOutputPending)
{
    ReadyConnection rc;
    // Both kernel buffers are kept far below the 1 MiB query, so with nobody reading at the peer
    // the send is bound to stop partway.
    int small = 65536;
    setsockopt(rc.conn->socketFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(rc.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(pqSetNoDelay(rc.conn), 0);
    ASSERT_EQ(PQsetNonBlockingMode(rc.conn, 1), 0);

    std::string query = bigQuery(1 << 20);
    // Success here means the message was accepted, not that it has left: the remainder stays
    // queued in the send buffer and the exchange counts as started.
    ASSERT_EQ(PQsendSimpleQuery(rc.conn, query.c_str()), 1) << rc.error();
    EXPECT_EQ(rc.conn->queryState, QUERY_BUSY);
    EXPECT_GT(rc.conn->sendPending, 0);
    // 1 means output is still waiting, as opposed to 0 for all sent and -1 for an error. The peer
    // reads nothing until `serve` starts below.
    EXPECT_EQ(PQflushConnection(rc.conn), 1);
    // Switching back needs the queued output to go first; it cannot yet.
    EXPECT_EQ(PQsetNonBlockingMode(rc.conn, 0), -1);
    EXPECT_EQ(PQnonBlockingMode(rc.conn), 1);

    // The server reads everything, then answers; PQnextResult sends the rest on its own.
    rc.serve([](int fd) {
        ClientMessage m;
        if (!readClientMessage(fd, &m))
            return;
        EXPECT_EQ(m.type, 'Q');
        std::string answer = complete("SELECT 0") + ready();
        EXPECT_EQ(write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        // 8 + 1048576 + 2 = 1048586 bytes; the 2 are the closing quote and the terminating zero
        // byte of the protocol string.
        EXPECT_EQ(m.body.size(), std::string("select '").size() + (1u << 20) + 2);
    });
    // The server answers only after reading the whole query, so this call would wait for ever if
    // it did not send the queued remainder first.
    EXPECT_EQ(take(PQnextResult(rc.conn)), "PGRES_COMMAND_OK tag=SELECT 0");
    // The null result ends the exchange; only after it is the state expected to be idle again.
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    rc.joinServer();
    EXPECT_EQ(rc.conn->sendPending, 0);
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
}

TEST(Submit, SendToAResetConnectionFailsAndStaysIdle)
{
    ReadyConnection rc;
    rc.resetPeer();
    EXPECT_EQ(PQsendSimpleQuery(rc.conn, "select 1"), 0);
    EXPECT_EQ(rc.error(),
              "server closed the connection unexpectedly\n"
              "\tThis probably means the server terminated abnormally\n"
              "\tbefore or while processing the request.\n");
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
    // The unsent query is dropped with the failure, so no part of it stays queued.
    EXPECT_EQ(rc.conn->sendPending, 0);
    // No exchange was started, so there is no result to fetch and the call must return null at
    // once.
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
}

}  // namespace

// The bulk-load driver checks the paths a server names against the statement the client sent,
// so each submission must leave exactly the text that the server is now running (or none).
TEST(Submit, RemembersTheStatementTextTheServerRuns)
{
    struct Step {
        const char *name;
        std::function<int(PGconn *)> send;
        const char *expected;  // nullptr: no text is known
    };
    // Runs all steps on one connection, because each expected text depends on what the earlier
    // steps left behind. Reordering or removing a step changes what the later ones should see.
    auto exchange = [](std::vector<Step> steps) {
        ReadyConnection rc;
        for (const Step &s : steps) {
            // No server answers in this test, so the state is put back by hand; otherwise the
            // second step would be refused with "another command is already in progress".
            rc.conn->queryState = QUERY_IDLE;
            ASSERT_EQ(s.send(rc.conn), 1) << s.name << ": " << rc.error();
            // This pointer is borrowed from the connection, so it is fetched again after each send
            // and not kept across steps.
            const char *text = rc.conn->lastStatementText.get();
            if (s.expected == nullptr)
                EXPECT_EQ(text, nullptr) << s.name;
            else
                EXPECT_STREQ(text, s.expected) << s.name;
        }
    };
    // Makes a send function that executes the named statement without parameters. The lambda keeps
    // just the pointer, so `name` must outlive it, as the string literals below do.
    auto pieces = [](const char *name) {
        return [name](PGconn *c) {
            return PQsendStatementPieces(c, name, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0);
        };
    };
    // The text is known only while the executed name is the one parsed last: "s1" keeps its COPY
    // text, whereas "s0" was never parsed here and gives null. A simple query destroys the unnamed
    // statement on the server, so executing "" at the end gives null, although the same call gave
    // "SELECT 'z'" right after the parse.
    exchange({
        {"simple query", [](PGconn *c) { return PQsendSimpleQuery(c, "COPY a FROM LOCAL 'x'"); },
         "COPY a FROM LOCAL 'x'"},
        {"prepare s1",
         [](PGconn *c) { return PQsendPrepareStatement(c, "s1", "COPY b FROM LOCAL 'y'", 0, nullptr); },
         "COPY b FROM LOCAL 'y'"},
        {"execute the statement parsed last", pieces("s1"), "COPY b FROM LOCAL 'y'"},
        {"execute another statement", pieces("s0"), nullptr},
        {"parse only", [](PGconn *c) { return PQsendParseOnly(c, "SELECT 'z'"); }, "SELECT 'z'"},
        {"execute the unnamed statement", pieces(""), "SELECT 'z'"},
        {"simple query", [](PGconn *c) { return PQsendSimpleQuery(c, "SELECT 1"); }, "SELECT 1"},
        {"the unnamed statement after a simple query", pieces(""), nullptr},
    });
}
