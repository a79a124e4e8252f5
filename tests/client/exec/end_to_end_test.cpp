// The command layer against the protocol test server over a real login: multi-statement
// texts, merged fatal errors, describe with the chained command description, a prepared
// statement executed with parameters as pieces and as NULL, a 100 MB COPY IN with a bounded
// output buffer, an open COPY ended by the next PQexec, notifications, and a server that goes
// away in the middle of an answer.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/conn.h"
#include "support/api_handles.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"
#include "zembra_client.h"

namespace {

using zembra_test::RecordEntry;
using zembra_test::ScratchDir;
using zembra_test::TestServer;
using zembra_test::toHex;

using zembra_test::Conn;
using zembra_test::Result;

// Compared as a whole, so the tabs and the final newline count too.
constexpr const char *kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";

// An error message sent as raw bytes, so that one reply can carry two errors in a row.
std::string rawErrorHex(const std::string &message)
{
    // Each field is a type letter, its text and a zero byte, and one more zero ends the list:
    // severity ERROR, code 42000, then the message. The zeros are added as single characters
    // because a zero inside a string literal would cut the text short there.
    std::string body = std::string("SERROR") + '\0' + "C42000" + '\0' + "M" + message + '\0' + '\0';
    return toHex(body);
}

// The statements the server knows and its answer to each. The insert is listed twice: the entry
// with bind_params comes first and fits one set of values, and the entry after it answers other
// values with error 22023. An edit here has to keep the statement texts equal to those the tests
// send.
std::string scenario()
{
    // The json delimiter is needed because the text itself contains a closing parenthesis followed
    // by a quote, as in the insert statements, which would end a plain raw string. The literal is
    // interrupted once to insert the computed hex body of the first error.
    return R"json({
  "statements": [
    {"match": "select a", "columns": [["a", 23]], "rows": [[1], [null]]},
    {"match": "select b", "columns": [["b", 25], ["c", 25]], "rows": [["x", "y"]]},
    {"match": "two errors", "reply": [
        {"message": {"type": "E", "body": ")json" + rawErrorHex("first") + R"json("}},
        {"error": {"C": "42000", "M": "second"}}]},
    {"match": "select v from t where k = ?", "columns": [["v", 25]], "rows": [["found"]],
     "params": [25], "describe_text": "select v from t where k = ?"},
    {"match": "insert into t values (?, ?, ?)", "bind_params": ["hello world", null, ""],
     "params": [25, 25, 25], "tag": "INSERT 0 1"},
    {"match": "insert into t values (?, ?, ?)", "params": [25, 25, 25],
     "error": {"C": "22023", "M": "unexpected parameters"}},
    {"match": "copy t from stdin", "reply": [{"copy_in": {}}]},
    {"match": "notify", "reply": [
        {"notification": {"pid": 77, "channel": "jobs", "payload": "42"}},
        {"command_complete": "NOTIFY"}]},
    {"match": "cut inside a row", "reply": [{"row_description": [["a", 25]]},
        {"data_row": ["one"]}, {"truncated": {"action": {"data_row": ["two"]}, "keep": 7}}]},
    {"match": "close after a row", "reply": [{"row_description": [["a", 25]]},
        {"data_row": ["one"]}, "close"]},
    {"match": "reset after a row", "reply": [{"row_description": [["a", 25]]},
        {"data_row": ["one"]}, {"close": "reset"}]}
  ]
})json";
}

// Holds one server per test. The connection is a local of the test body, so it is gone before the
// fixture and its server are destroyed.
class EndToEnd : public zembra_test::CleanClientTest {
  protected:
    // Starts the given server and logs in to it, for tests that need more than one server. The
    // checks are EXPECT because the ASSERT forms return without a value and cannot be used in a
    // function that returns one.
    static Conn connectTo(TestServer &server)
    {
        EXPECT_TRUE(server.start(scenario()));
        Conn conn(PQopen((server.hostAndPort() + " user=alice sslmode=disable").c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        return conn;
    }

    // Does the same with the fixture's own server, which is the one queryMessages and the record
    // checks read from.
    Conn connect()
    {
        EXPECT_TRUE(server_.start(scenario()));
        Conn conn(PQopen((server_.hostAndPort() + " user=alice sslmode=disable").c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        return conn;
    }

    // The client's messages of the query loop (after the login), as "type:body-hex".
    std::vector<std::string> queryMessages()
    {
        std::vector<std::string> out;
        // A record without a "during" field belongs to the query loop. Those marked "copy" are let
        // in as well, since otherwise the CopyFail that ends an open COPY would be missing from
        // the list; messages marked with another phase are dropped.
        for (const RecordEntry &e : server_.records({"message"}))
            if (!e.has("during") || e.field("during") == "copy")
                out.push_back(e.field("type") + ":" + e.field("body"));
        return out;
    }

    TestServer server_;
};

// Query and CopyFail bodies are texts ended by a zero byte, so "a" becomes 6100.
std::string hexOf(const std::string &text) { return toHex(text + '\0'); }

// Two statements in one text give two results that are fetched one by one, while two errors for
// one statement are merged into a single result.
TEST_F(EndToEnd, MultiStatementTextAndMergedErrors)
{
    Conn conn = connect();
    // Returns the result of the first statement and leaves the second unread. Each later result is
    // fetched by passing in the one before it, until null says the answer is finished.
    Result first(PQexecFirst(conn.get(), "select a; select b"));
    ASSERT_EQ(PQgetResultStatus(first.get()), PGRES_TUPLES_OK) << PQerrorText(conn.get());
    EXPECT_EQ(PQrowCount(first.get()), 2);
    EXPECT_STREQ(PQvalue(first.get(), 0, 0), "1");
    EXPECT_EQ(PQvalueIsNull(first.get(), 1, 0), 1);
    Result second(PQnextResultAfter(conn.get(), first.get()));
    ASSERT_EQ(PQgetResultStatus(second.get()), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQcolumnName(second.get(), 1), "c");
    EXPECT_STREQ(PQvalue(second.get(), 0, 1), "y");
    // The scenario sets no tag for this statement, so the server forms one from its single row.
    EXPECT_STREQ(PQcommandTag(second.get()), "SELECT 1");
    EXPECT_EQ(PQnextResultAfter(conn.get(), second.get()), nullptr);

    Result merged(PQexec(conn.get(), "two errors"));
    ASSERT_EQ(PQgetResultStatus(merged.get()), PGRES_FATAL_ERROR);
    // Each error adds its own line, in order of arrival, and the connection's error text holds the
    // same two lines.
    EXPECT_STREQ(PQgetResultErrorText(merged.get()), "ERROR :  first\nERROR :  second\n");
    EXPECT_STREQ(PQerrorText(conn.get()), "ERROR :  first\nERROR :  second\n");

    // The connection is ready for more afterwards.
    Result again(PQexec(conn.get(), "select b"));
    EXPECT_EQ(PQgetResultStatus(again.get()), PGRES_TUPLES_OK);
    // The two statements travel in one Query message; the client does not split the text, and
    // fetching the second result sends nothing.
    EXPECT_EQ(queryMessages(), (std::vector<std::string>{"Q:" + hexOf("select a; select b"),
                                                         "Q:" + hexOf("two errors"),
                                                         "Q:" + hexOf("select b")}));
}

TEST_F(EndToEnd, PreparedStatementDescribedAndExecutedWithPiecesAndNull)
{
    Conn conn = connect();
    // No parameter types are given, so the type 25 seen in the description below comes from the
    // server.
    Result prepared(PQprepareStatement(conn.get(), "q1", "select v from t where k = ?", 0,
                                       nullptr));
    ASSERT_EQ(PQgetResultStatus(prepared.get()), PGRES_COMMAND_OK) << PQerrorText(conn.get());

    Result described(PQdescribeStatement(conn.get(), "q1"));
    ASSERT_EQ(PQgetResultStatus(described.get()), PGRES_COMMAND_OK) << PQerrorText(conn.get());
    EXPECT_EQ(PQparamCount(described.get()), 1);
    EXPECT_EQ(PQparamTypeId(described.get(), 0), 25u);
    EXPECT_EQ(PQcolumnCount(described.get()), 1);
    EXPECT_STREQ(PQcolumnName(described.get(), 0), "v");
    // The command description is a separate list in the result, beside the parameters and columns.
    // Its text is the describe_text of the scenario entry.
    ASSERT_EQ(PQdescriptionCount(described.get()), 1);
    EXPECT_STREQ(PQdescriptionTag(described.get(), 0), "SELECT");
    EXPECT_STREQ(PQdescriptionText(described.get(), 0), "select v from t where k = ?");

    Result prepared2(PQprepareStatement(conn.get(), "ins", "insert into t values (?, ?, ?)", 0,
                                        nullptr));
    Result describedInsert(PQdescribeStatement(conn.get(), "ins"));
    ASSERT_EQ(PQgetResultStatus(describedInsert.get()), PGRES_COMMAND_OK);
    EXPECT_EQ(PQparamCount(describedInsert.get()), 3);
    // An insert without returned rows has parameters but no columns, yet still gets its command
    // description.
    EXPECT_EQ(PQcolumnCount(describedInsert.get()), 0);
    ASSERT_EQ(PQdescriptionCount(describedInsert.get()), 1);
    EXPECT_STREQ(PQdescriptionTag(describedInsert.get(), 0), "INSERT");

    // "hello world" from three pieces, a NULL, and an empty value.
    const char *pieces[] = {"hello", " ", "world"};
    const int pieceLengths0[] = {5, 1, 5};
    const char *emptyPieces[] = {""};
    const int emptyLengths[] = {0};
    // When a value comes in pieces, its entry points to an array of piece pointers, hence the
    // casts. A null entry is SQL NULL, while one piece of length 0 is an empty value; the two must
    // stay distinct on the wire.
    const char *const values[] = {reinterpret_cast<const char *>(pieces), nullptr,
                                  reinterpret_cast<const char *>(emptyPieces)};
    // The total length of each value has to match its pieces: 5 + 1 + 5 = 11. The 0 for the NULL
    // is not what goes out; the Bind below carries -1 in that place.
    const int lengths[] = {11, 0, 0};
    const int counts[] = {3, 0, 1};
    const int *const pieceLengths[] = {pieceLengths0, nullptr, emptyLengths};
    Result inserted(PQexecStatementPiecesInto(conn.get(), "ins", 3, nullptr, values, lengths,
                                              counts, pieceLengths, nullptr, 0, nullptr, -1));
    ASSERT_EQ(PQgetResultStatus(inserted.get()), PGRES_COMMAND_OK) << PQerrorText(conn.get());
    EXPECT_STREQ(PQcommandTag(inserted.get()), "INSERT 0 1");
    std::string firstBind;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The empty check keeps the first Bind if there are several.
    for (const std::string &m : queryMessages())
        if (m.rfind("B:", 0) == 0 && firstBind.empty())
            firstBind = m.substr(2);
    using zembra_test::int32Bytes;
    // The Bind body in order: an empty portal name, the statement name, no parameter format codes,
    // which means text, and a count of 3. Then come length 11 with the joined pieces, -1 with no
    // bytes for the NULL, and 0 for the empty value. The end asks for one result format, text. The
    // lengths are passed to the strings because they contain zero bytes.
    EXPECT_EQ(firstBind, toHex(std::string("\0ins\0", 5) + std::string("\0\0\0\3", 4) +
                               int32Bytes(11) + "hello world" + int32Bytes(-1) + int32Bytes(0) +
                               std::string("\0\1\0\0", 4)));

    // Other values miss the rule and fail on the server.
    const char *const plain[] = {"a", "b", "c"};
    const int plainLengths[] = {1, 1, 1};
    // Without piece counts and piece lengths, the same call takes the entries as ordinary values.
    Result refused(PQexecStatementPiecesInto(conn.get(), "ins", 3, nullptr, plain, plainLengths,
                                             nullptr, nullptr, nullptr, 0, nullptr, -1));
    EXPECT_EQ(PQgetResultStatus(refused.get()), PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQgetReportField(refused.get(), 'C'), "22023");

    // The statement has one parameter, so of the three prepared values just "a" is sent.
    Result row(PQexecStatementPiecesInto(conn.get(), "q1", 1, nullptr, plain, plainLengths,
                                         nullptr, nullptr, nullptr, 0, nullptr, -1));
    ASSERT_EQ(PQgetResultStatus(row.get()), PGRES_TUPLES_OK) << PQerrorText(conn.get());
    EXPECT_STREQ(PQvalue(row.get(), 0, 0), "found");
}

// Finishes the digest, so the context cannot take more data afterwards without a new start. The
// buffer has room for the largest digest; length says how much was filled, 32 bytes for SHA-256.
std::string sha256Hex(EVP_MD_CTX *ctx)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    return toHex(std::string(reinterpret_cast<char *>(digest), length));
}

// The client hashes what it sends and the server what it receives, so lost, repeated or reordered
// data shows up without either copy being kept for comparison.
TEST_F(EndToEnd, HundredMegabyteCopyInWithABoundedOutputBuffer)
{
    Conn conn = connect();
    Result copy(PQexec(conn.get(), "copy t from stdin"));
    ASSERT_EQ(PQgetResultStatus(copy.get()), PGRES_COPY_IN) << PQerrorText(conn.get());

    // The deleter frees the context even when a failed ASSERT leaves the test early.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                               EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::string line;
    constexpr long long kTotal = 100ll << 20;
    long long sent = 0, lines = 0;
    int largestCapacity = 0;
    std::string chunk;
    for (int i = 0; sent < kTotal; ++i) {
        // Lines of changing length, sent in chunks of about 64 KB.
        chunk.clear();
        // A chunk can pass 65000 by at most one line, about 300 bytes, and the last one can carry
        // the total slightly past the goal. The server's figures are therefore compared with the
        // bytes counted in sent, not with kTotal. Both loops advance i, so a number is skipped
        // between chunks, which does no harm as lines are counted separately.
        while (chunk.size() < 65000 && sent + static_cast<long long>(chunk.size()) < kTotal) {
            line = std::to_string(i) + "\t" + std::string(static_cast<size_t>(i % 300), 'v') + "\n";
            chunk += line;
            ++lines;
            ++i;
        }
        ASSERT_EQ(PQsendCopyData(conn.get(), chunk.data(), static_cast<int>(chunk.size())), 1)
            << PQerrorText(conn.get());
        EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
        sent += static_cast<long long>(chunk.size());
        largestCapacity = std::max(largestCapacity, conn->sendCapacity);
    }
    // 262144 is 256 KiB, four times 64 KiB, for 100 MiB of data. A buffer that kept growing with
    // the stream would pass it quickly.
    EXPECT_LE(largestCapacity, 262144);
    PGqueryResult *final = nullptr;
    ASSERT_EQ(PQcopyDone(conn.get(), &final), 0) << PQerrorText(conn.get());
    Result done(final);
    EXPECT_STREQ(PQcommandTag(done.get()), ("COPY " + std::to_string(lines)).c_str());

    // The server sums up the whole COPY in one record, however many data messages it arrived in.
    auto summary = server_.records({"copy_data"});
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field("bytes"), std::to_string(sent));
    EXPECT_EQ(summary[0].field("lines"), std::to_string(lines));
    EXPECT_EQ(summary[0].field("sha256"), sha256Hex(ctx.get()));
    EXPECT_EQ(summary[0].field("outcome"), "done");
}

// The new statement is not refused: PQexec first aborts the COPY, reads past the error this
// causes, and returns the result of the new statement alone.
TEST_F(EndToEnd, OpenCopyIsEndedByTheNextExec)
{
    Conn conn = connect();
    Result copy(PQexec(conn.get(), "copy t from stdin"));
    ASSERT_EQ(PQgetResultStatus(copy.get()), PGRES_COPY_IN);
    ASSERT_EQ(PQputText(conn.get(), "1\tone\n"), 0);
    Result next(PQexec(conn.get(), "select b"));
    ASSERT_EQ(PQgetResultStatus(next.get()), PGRES_TUPLES_OK) << PQerrorText(conn.get());
    EXPECT_STREQ(PQvalue(next.get(), 0, 0), "x");
    EXPECT_EQ(queryMessages(),
              (std::vector<std::string>{"Q:" + hexOf("copy t from stdin"),
                                        "f:" + hexOf("COPY terminated by new PQexec"),
                                        "Q:" + hexOf("select b")}));
    auto summary = server_.records({"copy_data"});
    ASSERT_EQ(summary.size(), 1u);
    // The tab and the newline count as one byte each, so the row has 1 + 1 + 3 + 1 = 6 bytes.
    EXPECT_EQ(summary[0].field("bytes"), "6");
    EXPECT_EQ(summary[0].field("head"), toHex("1\tone\n"));
    EXPECT_EQ(summary[0].field("outcome"), "failed");
}

TEST_F(EndToEnd, NotificationArrivesWithTheAnswer)
{
    Conn conn = connect();
    Result res(PQexec(conn.get(), "notify"));
    EXPECT_STREQ(PQcommandTag(res.get()), "NOTIFY");
    // The notification came in ahead of the command's completion and was kept while PQexec read
    // on. The caller owns what it takes out and has to free it; the second call finds nothing
    // left.
    Notification *n = PQnextNotification(conn.get());
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->channel, "jobs");
    EXPECT_STREQ(n->payload, "42");
    EXPECT_EQ(n->serverPid, 77);
    PQfreeNotification(n);
    EXPECT_EQ(PQnextNotification(conn.get()), nullptr);
}

// The connection is cut inside the second row, closed after a complete row, or reset. Each time
// the row already received is given up and the result is the error alone.
TEST_F(EndToEnd, ServerGoingAwayMidAnswerGivesTheClosedText)
{
    for (const char *statement : {"cut inside a row", "close after a row", "reset after a row"}) {
        // Each round needs a new server and login because the connection is unusable afterwards.
        // The server is declared before the connection so that the connection is destroyed first.
        TestServer server;
        Conn conn = connectTo(server);
        Result res(PQexec(conn.get(), statement));
        ASSERT_EQ(PQgetResultStatus(res.get()), PGRES_FATAL_ERROR) << statement;
        EXPECT_STREQ(PQgetResultErrorText(res.get()), kServerClosed) << statement;
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED) << statement;
        // On a failed connection PQexec gives no result object at all, and the new message
        // replaces the earlier text instead of being added to it.
        EXPECT_EQ(PQexec(conn.get(), "select a"), nullptr) << statement;
        EXPECT_STREQ(PQerrorText(conn.get()), "no connection to the server\n") << statement;
    }
}

}  // namespace
