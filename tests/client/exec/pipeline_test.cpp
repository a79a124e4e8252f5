// Pipeline mode against the protocol test server over a real login: results in queue order
// with each sync's end, an error on its own execution and the rest of its segment reported as
// skipped, the other command calls refused while the mode is on, a flush request for an
// execution no sync follows, a COPY refused inside the pipeline, a server that stops reading
// while the client writes, and a connection lost in the middle.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/api_handles.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"
#include "zembra_client.h"

namespace {

using zembra_test::Conn;
using zembra_test::RecordEntry;
using zembra_test::Result;
using zembra_test::TestServer;

constexpr const char *kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";

constexpr int kBigValue = 8192;

std::string scenario()
{
    const std::string big(kBigValue, 'w');
    return R"json({
  "statements": [
    {"match": "insert into t values (?, ?)", "bind_params": ["2", "dup"],
     "error": {"C": "23505", "M": "duplicate key value"}},
    {"match": "insert into t values (?, ?)", "tag": "INSERT 0 1"},
    {"match": "select v from t where k = ?", "columns": [["v", 9]], "rows": [["found"]]},
    {"match": "echo ?", "columns": [["v", 9]], "rows": [[")json" + big + R"json("]]},
    {"match": "copy t from stdin", "reply": [{"copy_in": {}}]},
    {"match": "vanish ?", "reply": ["close"]}
  ]
})json";
}

// One result as a line: status, then the tag, the first value or the error text.
std::string describe(PGqueryResult *raw)
{
    Result res(raw);
    if (res == nullptr)
        return "null";
    std::string line = PQstatusName(PQgetResultStatus(res.get()));
    switch (PQgetResultStatus(res.get())) {
    case PGRES_COMMAND_OK:
        return line + " " + PQcommandTag(res.get());
    case PGRES_TUPLES_OK:
        return line + " " + std::to_string(PQrowCount(res.get())) + " row(s) " +
               (PQrowCount(res.get()) > 0 ? std::to_string(strlen(PQvalue(res.get(), 0, 0))) +
                                                " bytes"
                                          : "");
    case PGRES_PIPELINE_SYNC:
        return line;
    default:
        return line + " " + PQgetResultErrorText(res.get());
    }
}

class Pipeline : public zembra_test::CleanClientTest {
  protected:
    Conn connect()
    {
        EXPECT_TRUE(server_.start(scenario()));
        Conn conn(PQopen((server_.hostAndPort() + " user=alice sslmode=disable").c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        return conn;
    }

    static void prepare(PGconn *conn, const char *name, const char *query)
    {
        Result res(PQprepareStatement(conn, name, query, 0, nullptr));
        ASSERT_EQ(PQgetResultStatus(res.get()), PGRES_COMMAND_OK) << PQerrorText(conn);
    }

    static int insert(PGconn *conn, const char *key, const char *value)
    {
        const char *values[] = {key, value};
        return PQpipelineExecPrepared(conn, "ins", 2, nullptr, values, nullptr, nullptr, 0);
    }

    // The types of the client's messages after the login, one character each.
    std::string messageTypes()
    {
        std::string types;
        for (const RecordEntry &e : server_.records({"message"}))
            if (!e.has("during"))
                types += e.field("type");
        return types;
    }

    TestServer server_;
};

TEST_F(Pipeline, ResultsComeInQueueOrderAndAnErrorSkipsTheRestOfItsSegment)
{
    Conn conn = connect();
    PGconn *c = conn.get();
    prepare(c, "ins", "insert into t values (?, ?)");
    prepare(c, "sel", "select v from t where k = ?");
    EXPECT_EQ(PQpipelineStatus(c), 0);
    ASSERT_EQ(PQenterPipelineMode(c), 1) << PQerrorText(c);
    EXPECT_EQ(PQenterPipelineMode(c), 1);
    EXPECT_EQ(PQpipelineStatus(c), 1);

    const char *key[] = {"k"};
    ASSERT_EQ(insert(c, "1", "one"), 1);
    ASSERT_EQ(PQpipelineExecPrepared(c, "sel", 1, nullptr, key, nullptr, nullptr, 0), 1);
    ASSERT_EQ(insert(c, "2", "dup"), 1);
    ASSERT_EQ(insert(c, "3", "three"), 1);
    ASSERT_EQ(insert(c, "4", nullptr), 1);
    ASSERT_EQ(PQpipelineSync(c), 1) << PQerrorText(c);
    ASSERT_EQ(insert(c, "5", "five"), 1);
    ASSERT_EQ(PQpipelineSync(c), 1) << PQerrorText(c);
    EXPECT_EQ(PQpipelinePending(c), 8);

    // No other command while the mode is on, and no leaving it with results pending.
    EXPECT_EQ(PQexec(c, "select 1"), nullptr);
    EXPECT_STREQ(PQerrorText(c), "command not allowed in pipeline mode\n");
    EXPECT_EQ(PQsendSimpleQuery(c, "select 1"), 0);
    EXPECT_STREQ(PQerrorText(c), "command not allowed in pipeline mode\n");
    EXPECT_EQ(PQexitPipelineMode(c), 0);
    EXPECT_STREQ(PQerrorText(c), "cannot leave pipeline mode while results are pending\n");

    const char *skipped = "statement skipped after an earlier error in the pipeline\n";
    struct Expected {
        std::string result;
        int statusAfter;
    } expected[] = {
        {"PGRES_COMMAND_OK INSERT 0 1", 1},
        {"PGRES_TUPLES_OK 1 row(s) 5 bytes", 1},
        {"PGRES_FATAL_ERROR ERROR :  duplicate key value\n", 2},
        {std::string("PGRES_PIPELINE_ABORTED ") + skipped, 2},
        {std::string("PGRES_PIPELINE_ABORTED ") + skipped, 2},
        {"PGRES_PIPELINE_SYNC", 1},
        {"PGRES_COMMAND_OK INSERT 0 1", 1},
        {"PGRES_PIPELINE_SYNC", 1},
    };
    int n = 0;
    for (const Expected &e : expected) {
        // PQnextResult collects in pipeline mode just as PQpipelineResult does.
        PGqueryResult *res = n % 2 == 0 ? PQpipelineResult(c) : PQnextResult(c);
        EXPECT_EQ(describe(res), e.result) << "result " << n;
        EXPECT_EQ(PQpipelineStatus(c), e.statusAfter) << "result " << n;
        EXPECT_EQ(PQpipelinePending(c), 7 - n) << "result " << n;
        ++n;
    }
    EXPECT_EQ(PQpipelineResult(c), nullptr);
    EXPECT_EQ(PQnextResult(c), nullptr);

    ASSERT_EQ(PQexitPipelineMode(c), 1) << PQerrorText(c);
    EXPECT_EQ(PQpipelineStatus(c), 0);
    EXPECT_EQ(PQpipelineResult(c), nullptr);
    EXPECT_EQ(PQpipelineSync(c), 0);
    EXPECT_STREQ(PQerrorText(c), "function requires pipeline mode\n");
    EXPECT_EQ(describe(PQexec(c, "insert into t values (?, ?)")),
              "PGRES_COMMAND_OK INSERT 0 1");
    // Two prepares (parse and sync each), then everything queued went out without a sync
    // between the executions of a segment.
    EXPECT_EQ(messageTypes(), "PSPS" "BDEBDEBDEBDEBDES" "BDES" "Q");
}

TEST_F(Pipeline, AnExecutionWithoutASyncBehindItIsFlushedOut)
{
    Conn conn = connect();
    PGconn *c = conn.get();
    prepare(c, "ins", "insert into t values (?, ?)");
    ASSERT_EQ(PQenterPipelineMode(c), 1);
    ASSERT_EQ(insert(c, "1", "one"), 1);
    EXPECT_EQ(describe(PQpipelineResult(c)), "PGRES_COMMAND_OK INSERT 0 1");
    ASSERT_EQ(PQpipelineSync(c), 1);
    EXPECT_EQ(describe(PQpipelineResult(c)), "PGRES_PIPELINE_SYNC");
    EXPECT_EQ(PQexitPipelineMode(c), 1);
    EXPECT_EQ(messageTypes(), "PS" "BDEH" "S");
}

TEST_F(Pipeline, AStatementThatStartsACopyEndsTheConnection)
{
    Conn conn = connect();
    PGconn *c = conn.get();
    prepare(c, "cp", "copy t from stdin");
    prepare(c, "ins", "insert into t values (?, ?)");
    ASSERT_EQ(PQenterPipelineMode(c), 1);
    ASSERT_EQ(insert(c, "1", "one"), 1);
    // Nothing behind the COPY but its sync, which a server in COPY IN ignores: it waits
    // for COPY data.
    ASSERT_EQ(PQpipelineExecPrepared(c, "cp", 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
    ASSERT_EQ(PQpipelineSync(c), 1);
    EXPECT_EQ(describe(PQpipelineResult(c)), "PGRES_COMMAND_OK INSERT 0 1");
    EXPECT_EQ(describe(PQpipelineResult(c)),
              "PGRES_FATAL_ERROR COPY is not supported in pipeline mode\n");
    EXPECT_EQ(PQpipelinePending(c), 0);
    EXPECT_EQ(PQpipelineResult(c), nullptr);
    EXPECT_EQ(PQconnectionState(c), CONN_FAILED);
    EXPECT_EQ(PQexitPipelineMode(c), 1);
}

// The server answers each execution with a large row and blocks writing once the client's
// receive buffer is full, and then reads no more; the client's large executions fill its own
// small send buffer meanwhile. Only a client that reads while it writes gets through.
TEST_F(Pipeline, AServerThatStopsReadingDoesNotDeadlockTheClient)
{
    Conn conn = connect();
    PGconn *c = conn.get();
    prepare(c, "echo", "echo ?");
    int small = 4096;
    setsockopt(PQsocketOf(c), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(PQenterPipelineMode(c), 1);
    constexpr int kExecutions = 1500;
    const std::string value(kBigValue, 'v');
    const char *values[] = {value.c_str()};
    for (int i = 0; i < kExecutions; ++i) {
        ASSERT_EQ(PQpipelineExecPrepared(c, "echo", 1, nullptr, values, nullptr, nullptr, 0), 1)
            << i << ": " << PQerrorText(c);
        ASSERT_EQ(PQpipelineSync(c), 1) << i << ": " << PQerrorText(c);
    }
    int rows = 0, syncs = 0;
    while (PGqueryResult *res = PQpipelineResult(c)) {
        std::string line = describe(res);
        if (line == "PGRES_TUPLES_OK 1 row(s) " + std::to_string(kBigValue) + " bytes")
            ++rows;
        else if (line == "PGRES_PIPELINE_SYNC")
            ++syncs;
        else
            ADD_FAILURE() << line;
    }
    EXPECT_EQ(rows, kExecutions);
    EXPECT_EQ(syncs, kExecutions);
    EXPECT_EQ(PQexitPipelineMode(c), 1);
}

TEST_F(Pipeline, ALostConnectionEndsThePipelineWithOneError)
{
    Conn conn = connect();
    PGconn *c = conn.get();
    prepare(c, "ins", "insert into t values (?, ?)");
    prepare(c, "vanish", "vanish ?");
    ASSERT_EQ(PQenterPipelineMode(c), 1);
    const char *values[] = {"x"};
    ASSERT_EQ(insert(c, "1", "one"), 1);
    ASSERT_EQ(PQpipelineExecPrepared(c, "vanish", 1, nullptr, values, nullptr, nullptr, 0), 1);
    ASSERT_EQ(insert(c, "3", "three"), 1);
    ASSERT_EQ(PQpipelineSync(c), 1);
    EXPECT_EQ(describe(PQpipelineResult(c)), "PGRES_COMMAND_OK INSERT 0 1");
    EXPECT_EQ(describe(PQpipelineResult(c)), std::string("PGRES_FATAL_ERROR ") + kServerClosed);
    EXPECT_EQ(PQpipelinePending(c), 0);
    EXPECT_EQ(PQpipelineResult(c), nullptr);
    EXPECT_EQ(PQconnectionState(c), CONN_FAILED);
    EXPECT_EQ(PQexitPipelineMode(c), 1);
    EXPECT_EQ(insert(c, "4", "four"), 0);
    EXPECT_STREQ(PQerrorText(c), "function requires pipeline mode\n");
}

}  // namespace
