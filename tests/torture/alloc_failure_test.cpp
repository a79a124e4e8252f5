// Allocation-failure torture: each path (connect in several ways, TLS included, query and
// fetch, prepared statements, a pipeline, batches by row count, COPY in, notices and
// notifications, cancellation, a bulk load) runs once to count its allocations, then once
// per allocation with exactly that one failing, and with every allocation after it failing
// as well. Every run must end in a defined way: either the whole path succeeds with exactly
// the expected data, or a call fails as its contract says, with an error text; the
// connection afterwards either answers a query correctly or reports an error. The sanitizer
// build adds: no crash, no leak. A run that does not end within a minute is reported as a
// hang. By default a bounded set of the allocation numbers runs; ZEMBRA_TORTURE_FULL=1
// (make torture) runs every one of them.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bulkload/Bulkload.h"
#include "client/core/conn.h"
#include "client/core/text_buffer.h"
#include "support/socket_pair_connection.h"
#include "client/tls/tls_test_support.h"
#include "support/api_handles.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"
#include "torture/fault_injection.h"
#include "zembra_client.h"

namespace {

using zembra_test::Conn;
using zembra_test::Result;
using zembra_test::ScratchDir;
using zembra_test::TestServer;

// Allocations done by the test itself (building texts, reporting) while a path runs.
class Unarmed {
  public:
    Unarmed() { zembra_fault_suspend(1); }
    ~Unarmed() { zembra_fault_suspend(0); }
};

// What one run came to: "ok", "error: <text>" for a defined failure, or "FAULT: <what>"
// for anything else (a failure without a text, success with wrong data).
struct Outcome {
    std::string text = "ok";
    bool ok() const { return text == "ok"; }
    bool fault() const { return text.rfind("FAULT", 0) == 0; }
    // Records the first thing that went wrong; false, so that a path can stop there.
    bool error(const char *call, const char *errorText)
    {
        Unarmed quiet;
        if (ok())
            text = errorText != nullptr && errorText[0] != '\0'
                       ? std::string("error: ") + call + ": " + errorText
                       : std::string("FAULT: ") + call + " failed without an error text";
        return false;
    }
    // A plain text, so that the call itself allocates nothing while armed.
    bool fault(const char *what)
    {
        Unarmed quiet;
        if (ok() || !fault())
            text = std::string("FAULT: ") + what;
        return false;
    }
    bool fault(const std::string &what) { return fault(what.c_str()); }
};

// Checks a result of a command that the server answered with rows or a tag. A NULL result
// or an error status counts as a defined failure when it carries a text.
bool checkResult(Outcome &out, PGconn *conn, const char *call, PGqueryResult *res,
                 ExecStatusType expected)
{
    if (res == nullptr)
        return out.error(call, PQerrorText(conn));
    ExecStatusType status = PQgetResultStatus(res);
    if (status == expected)
        return true;
    if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR || status == PGRES_BAD_RESPONSE) {
        // The connection's error text is that of the last result handed out.
        if (PQerrorText(conn)[0] == '\0')
            return out.fault("an error result left the connection's error text empty");
        return out.error(call, PQgetResultErrorText(res));
    }
    Unarmed quiet;
    return out.fault(std::string(call) + " returned status " + PQstatusName(status));
}

constexpr int kRows = 400;  // over 16 kB of rows and several result blocks

std::string rowText(int row, int column)
{
    return column == 0 ? std::to_string(row)
                       : "value " + std::to_string(row) + std::string(row % 7 == 0 ? 300 : row % 7, 'x');
}

std::string scenarioRows()
{
    std::string rows;
    for (int r = 0; r < kRows; ++r)
        rows += std::string(r ? "," : "") + "[" + rowText(r, 0) + ", \"" + rowText(r, 1) + "\"]";
    return rows;
}

bool checkRows(Outcome &out, PGqueryResult *res, int first, int count)
{
    Unarmed quiet;
    if (PQrowCount(res) != count || PQcolumnCount(res) != 2)
        return out.fault("rows " + std::to_string(PQrowCount(res)) + " instead of " + std::to_string(count));
    if (std::string(PQcolumnName(res, 0)) != "n" || std::string(PQcolumnName(res, 1)) != "label")
        return out.fault("column names");
    for (int r = 0; r < count; ++r)
        for (int c = 0; c < 2; ++c)
            if (PQvalue(res, r, c) != rowText(first + r, c))
                return out.fault("value at row " + std::to_string(first + r) + ": " +
                                 PQvalue(res, r, c));
    return true;
}

// The text buffer when it cannot grow: the call fails and the text stays whole; a formatted
// text says "out of memory" in the room there is; a copied text keeps what fits.
TEST(TextBufferOutOfMemory, GrowthFailsWithoutLosingTheText)
{
    const std::string longText(300, 'x');
    struct Case {
        const char *name;
        std::function<int(TextBuffer *)> call;
        const char *before;
        std::string after;
    } cases[] = {
        {"append keeps the text", [&](TextBuffer *b) { return textBufferAppend(b, longText.c_str()); },
         "kept", "kept"},
        {"format says out of memory", [&](TextBuffer *b) {
             return textBufferFormat(b, "%s", longText.c_str()); },
         "kept", "out of memory\n"},
        {"appended format says it after the text", [&](TextBuffer *b) {
             return textBufferAppendFormat(b, "%s", longText.c_str()); },
         "kept: ", "kept: out of memory\n"},
        {"appended format without room replaces the text", [&](TextBuffer *b) {
             return textBufferAppendFormat(b, "%s", longText.c_str()); },
         "", "out of memory\n"},
        {"copy keeps what fits", [&](TextBuffer *b) {
             return textBufferReplaceFitting(b, longText.c_str()); },
         "kept", std::string(255, 'x')},
    };
    for (const Case &c : cases) {
        TextBuffer buffer;
        textBufferInit(&buffer);
        const std::string before = c.before[0] == '\0' ? std::string(250, 'a') : c.before;
        ASSERT_EQ(textBufferAppend(&buffer, before.c_str()), 0);
        zembra_fault_arm_from(1, 1);
        int rc = c.call(&buffer);
        zembra_fault_disarm();
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(std::string(buffer.text), c.after) << c.name;
        EXPECT_EQ(buffer.length, c.after.size()) << c.name;
        EXPECT_EQ(buffer.capacity, 256u) << c.name;
        textBufferRelease(&buffer);
    }
}

class AllocationFailure : public zembra_test::CleanClientTest {
  protected:
    static void SetUpTestSuite()
    {
        CleanClientTest::SetUpTestSuite();
        signal(SIGPIPE, SIG_IGN);
        signal(SIGALRM, [](int) {
            static const char text[] = "allocation-failure run hung\n";
            ssize_t ignored = write(2, text, sizeof text - 1);
            (void)ignored;
            abort();
        });
    }

    void SetUp() override
    {
        data_ = dir_.write("load.txt", "1|one\n2|two\n3|three\n");
        // Texts longer than a fresh text buffer, so that the buffers have to grow.
        const std::string longText(600, 'l');
        std::string scenario = R"({
          "auth": {"method": "sha512", "user": "alice", "password": "secret"},
          "parameters": [["server_version", "v8.1.0"], ["client_encoding", "UTF8"],
                         ["DateStyle", "ISO, MDY"], ["long_setting", ")" + longText + R"("]],
          "statements": [
            {"match": "select n, label from t", "columns": [["n", 6], ["label", 9]],
             "rows": [)" + scenarioRows() + R"(]},
            {"match": "select 1", "columns": [["x", 6]], "rows": [[1]]},
            {"match": "copy t from stdin", "reply": [{"copy_in": {}}]},
            {"match": "listen", "reply": [
              {"notification": {"pid": 7, "channel": "jobs", "payload": ")" + longText + R"("}},
              {"notice": {"C": "01000", "M": "listening", "D": ")" + longText + R"("}},
              {"command_complete": "LISTEN"}]},
            {"match": "bad", "error": {"C": "42601", "M": "syntax error", "P": "1",
                                       "D": ")" + longText + R"(", "H": "a hint"}},
            {"match": "two errors", "reply": [
              {"message": {"type": "E", "body": "534552524f5200433432303030004d666972737400"}},
              {"error": {"C": "42000", "M": "second"}}]},
            {"match": "select v from t where k = ?", "columns": [["v", 25]],
             "rows": [[")" + longText + R"("]], "params": [25],
             "describe_text": "select v from t where k = ?"},
            {"match": "wait", "reply": [{"wait_for_cancel": {"timeout": 1}}]},
            {"regex": "^COPY", "reply": [{"bulk_load": {"patterns": [")" + data_ + R"("]}}]}
          ]})";
        ASSERT_TRUE(server_.start(scenario));
        conninfo_ = server_.hostAndPort() + " user=alice password=secret sslmode=disable dbname=db";
    }

    Conn connect(Outcome &out)
    {
        Conn conn(label_.empty() ? PQopen(conninfo_.c_str())
                                 : PQopenLabeled(conninfo_.c_str(), nullptr, nullptr, label_.c_str()));
        if (conn != nullptr && PQconnectionState(conn.get()) == CONN_READY &&
            PQserverParameter(conn.get(), "client_encoding") == nullptr) {
            Unarmed quiet;
            out.fault("connected without the server's parameter reports");
            return conn;
        }
        if (conn == nullptr) {
            out.error("PQopen", "returned NULL");  // the one failure without a connection
            Unarmed quiet;
            out.text = "error: PQopen returned NULL";
        } else if (PQconnectionState(conn.get()) != CONN_READY) {
            out.error("PQopen", PQerrorText(conn.get()));
        }
        return conn;
    }

    // A connection, made with every allocation counted, or one made beforehand.
    using Path = std::function<void(PGconn *conn, Outcome &out)>;

    // Runs path once counting, then failing each chosen allocation in turn. connectArmed:
    // the connection is made inside the armed window (so its allocations count).
    void torture(const char *name, bool connectArmed, const Path &path)
    {
        auto once = [&](uint64_t failAt, bool persistent, uint64_t *counted) {
            Outcome out;
            Conn conn;
            if (!connectArmed) {
                conn = connect(out);
                if (!out.ok()) {
                    ADD_FAILURE() << name << ": connecting unarmed: " << out.text;
                    return out;
                }
            }
            alarm(60);
            zembra_fault_arm_from(failAt, persistent ? 1 : 0);
            try {
                if (connectArmed)
                    conn = connect(out);
                if (out.ok())
                    path(conn.get(), out);
                if (connectArmed)
                    conn.reset();
            } catch (const std::bad_alloc &) {
                zembra_fault_suspend(1);
                out.fault("std::bad_alloc escaped");
            }
            *counted = zembra_fault_disarm();
            alarm(0);
            if (conn != nullptr && PQconnectionState(conn.get()) == CONN_READY)
                followUp(conn.get(), out);
            return out;
        };
        // The first run also sets up what a process sets up once (the TLS library, for one),
        // so the allocations are counted in a second one.
        uint64_t total = 0;
        Outcome clean = once(0, false, &total);
        if (clean.ok())
            clean = once(0, false, &total);
        ASSERT_TRUE(clean.ok()) << name << ": " << clean.text;
        ASSERT_GT(total, 0u) << name;
        std::vector<uint64_t> chosen = choose(total);
        if (const char *only = getenv("ZEMBRA_TORTURE_ONLY"))
            chosen = {strtoull(only, nullptr, 10)};
        // Each chosen allocation fails alone; every fourth (each one in a full run) also fails
        // with all allocations after it.
        int failures = 0;
        for (size_t i = 0; i < chosen.size() && failures < 10; ++i) {
            for (bool persistent : {false, true}) {
                if (persistent && !full() && i % 4 != 0)
                    continue;
                uint64_t counted = 0;
                Outcome out = once(chosen[i], persistent, &counted);
                if (out.fault()) {
                    ADD_FAILURE() << name << ", allocation " << chosen[i] << " of " << total
                                  << (persistent ? " and every one after it" : "") << ": "
                                  << out.text;
                    ++failures;
                }
            }
        }
        printf("%s: %llu allocations, %zu runs\n", name, static_cast<unsigned long long>(total),
               chosen.size());
    }

    // After a run, a connection that says it is ready must answer the next query correctly.
    static void followUp(PGconn *conn, Outcome &out)
    {
        Result res(PQexec(conn, "select 1"));
        if (res != nullptr && PQgetResultStatus(res.get()) == PGRES_TUPLES_OK) {
            if (PQrowCount(res.get()) != 1 || std::string(PQvalue(res.get(), 0, 0)) != "1")
                out.fault("the next query on the connection returned the wrong rows");
            return;
        }
        const char *text = res != nullptr ? PQgetResultErrorText(res.get()) : PQerrorText(conn);
        if (text == nullptr || text[0] == '\0')
            out.fault("the next query on the connection failed without an error text");
    }

    // Every allocation number with ZEMBRA_TORTURE_FULL set; otherwise the first 60 and then
    // an even spread, at most 120 runs per path.
    static bool full()
    {
        const char *full = getenv("ZEMBRA_TORTURE_FULL");
        return full != nullptr && full[0] == '1';
    }

    static std::vector<uint64_t> choose(uint64_t total)
    {
        std::vector<uint64_t> out;
        uint64_t step = full() || total <= 120 ? 1 : (total - 60 + 59) / 60;
        for (uint64_t n = 1; n <= total; n += n < 60 ? 1 : step)
            out.push_back(n);
        return out;
    }

    ScratchDir dir_;
    TestServer server_;
    std::string conninfo_;
    std::string data_;
    std::string label_;  // opens with PQopenLabeled and this label when set
};

TEST_F(AllocationFailure, Connect)
{
    torture("connect", true, [](PGconn *conn, Outcome &out) {
        const char *setting = PQserverParameter(conn, "long_setting");
        if (PQserverParameter(conn, "DateStyle") == nullptr || setting == nullptr ||
            strlen(setting) != 600)
            out.fault("parameter report lost");
    });
}

// A session the caller labelled never starts without its label.
TEST_F(AllocationFailure, ConnectWithLabel)
{
    label_ = "nightly load";
    torture("labelled connect", true, [this](PGconn *, Outcome &out) {
        Unarmed quiet;
        std::vector<zembra_test::RecordEntry> startups = server_.records({"startup"});
        const std::string label = zembra_test::toHex(std::string("client_label\0nightly load\0", 26));
        if (startups.empty() || startups.back().field("hex").find(label) == std::string::npos)
            out.fault("connected without the session label");
    });
}

// The other ways in: an MD5 password from the password file, a clear-text one from a
// service file, and TLS with the server's certificate and name verified (OpenSSL's own
// allocations count too).
TEST_F(AllocationFailure, ConnectVariants)
{
    const std::string home = home_->path();
    tlstest::TestPki pki;
    pki.makeCa("ca", "Torture CA");
    pki.issue("server", "ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
    mkdir((home + "/.zemsh").c_str(), 0700);
    tlstest::writeFile(home + "/.zemsh/root.crt", tlstest::readFile(pki.crt("ca")));
    struct Variant {
        const char *name;
        std::string scenario;
        std::string conninfo;  // after host and port
    } variants[] = {
        {"md5 from the password file",
         R"({"auth": {"method": "md5", "user": "bob", "password": "pw from file"}})",
         " user=bob dbname=db sslmode=disable"},
        {"clear text from the service file",
         R"({"auth": {"method": "password", "user": "carol", "password": "svc"}})",
         " service=torture sslmode=disable"},
        {"TLS verify-full",
         R"({"tls": {"answer": "S", "cert": ")" + pki.crt("server") + R"(", "key": ")" +
             pki.key("server") + R"("}, "auth": {"method": "sha512", "user": "alice",
             "password": "secret"}})",
         " user=alice password=secret dbname=db sslmode=verify-full"},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        TestServer server;
        ASSERT_TRUE(server.start(v.scenario));
        tlstest::writeFile(home + "/.pgpass", "*:" + server.portText() + ":db:bob:pw from file\n");
        chmod((home + "/.pgpass").c_str(), 0600);
        tlstest::writeFile(home + "/zb_service.conf",
                               "[torture]\nuser=carol\npassword=svc\ndbname=db\n");
        conninfo_ = server.hostAndPort() + v.conninfo;
        torture(v.name, true, [](PGconn *, Outcome &) {});
    }
    unlink((home + "/.pgpass").c_str());
    unlink((home + "/zb_service.conf").c_str());
}

TEST_F(AllocationFailure, QueryAndFetch)
{
    torture("query", false, [](PGconn *conn, Outcome &out) {
        Result bad(PQexec(conn, "bad"));
        if (bad == nullptr)
            return (void)out.error("PQexec bad", PQerrorText(conn));
        if (PQgetResultStatus(bad.get()) != PGRES_FATAL_ERROR)
            return (void)out.fault("the server's error was lost");
        Result two(PQexec(conn, "two errors"));
        if (two == nullptr)
            return (void)out.error("PQexec two errors", PQerrorText(conn));
        if (PQgetResultStatus(two.get()) != PGRES_FATAL_ERROR)
            return (void)out.fault("the server's errors were lost");
        Result res(PQexec(conn, "select n, label from t"));
        if (checkResult(out, conn, "PQexec", res.get(), PGRES_TUPLES_OK))
            checkRows(out, res.get(), 0, kRows);
    });
}

TEST_F(AllocationFailure, PreparedStatement)
{
    torture("prepared", false, [](PGconn *conn, Outcome &out) {
        Result prepared(PQprepareStatement(conn, "q1", "select v from t where k = ?", 0, nullptr));
        if (!checkResult(out, conn, "PQprepareStatement", prepared.get(), PGRES_COMMAND_OK))
            return;
        Result described(PQdescribeStatement(conn, "q1"));
        if (!checkResult(out, conn, "PQdescribeStatement", described.get(), PGRES_COMMAND_OK))
            return;
        if (PQparamCount(described.get()) != 1 || PQdescriptionCount(described.get()) != 1)
            return (void)out.fault("the description lost its parameters or command description");
        const char *values[] = {"key"};
        const int lengths[] = {3};
        Result row(PQexecStatementPiecesInto(conn, "q1", 1, nullptr, values, lengths, nullptr,
                                             nullptr, nullptr, 0, nullptr, -1));
        if (!checkResult(out, conn, "PQexecStatementPiecesInto", row.get(), PGRES_TUPLES_OK))
            return;
        Unarmed quiet;
        if (PQrowCount(row.get()) != 1 || std::string(PQvalue(row.get(), 0, 0)) != std::string(600, 'l'))
            out.fault("the prepared statement's row is wrong");
    });
}

TEST_F(AllocationFailure, Pipeline)
{
    torture("pipeline", false, [](PGconn *conn, Outcome &out) {
        Result prepared(PQprepareStatement(conn, "q1", "select v from t where k = ?", 0, nullptr));
        if (!checkResult(out, conn, "PQprepareStatement", prepared.get(), PGRES_COMMAND_OK))
            return;
        if (PQenterPipelineMode(conn) != 1)
            return (void)out.error("PQenterPipelineMode", PQerrorText(conn));
        const char *values[] = {"key"};
        for (int i = 0; i < 3; ++i)
            if (PQpipelineExecPrepared(conn, "q1", 1, nullptr, values, nullptr, nullptr, 0) != 1)
                return (void)out.error("PQpipelineExecPrepared", PQerrorText(conn));
        if (PQpipelineSync(conn) != 1)
            return (void)out.error("PQpipelineSync", PQerrorText(conn));
        // Three answers and the sync, each right or a failure with its text.
        int rows = 0;
        bool synced = false;
        while (PGqueryResult *res = PQpipelineResult(conn)) {
            Result owned(res);
            ExecStatusType status = PQgetResultStatus(res);
            if (status == PGRES_PIPELINE_SYNC) {
                synced = true;
            } else if (status == PGRES_TUPLES_OK) {
                Unarmed quiet;
                if (PQrowCount(res) != 1 || std::string(PQvalue(res, 0, 0)) != std::string(600, 'l'))
                    out.fault("a pipelined row is wrong");
                ++rows;
            } else {
                out.error("PQpipelineResult", PQgetResultErrorText(res));
            }
        }
        if (out.ok() && (rows != 3 || !synced))
            out.fault("a pipelined answer was lost without an error");
        if (PQexitPipelineMode(conn) != 1)
            out.error("PQexitPipelineMode", PQerrorText(conn));
    });
}

// The flush request for an execution that no sync follows finds the output buffer full, and
// memory is short from then on. The request must still reach the server: a server holds its
// answers until a flush or a sync, so a call that never asks waits for ever. The test plays
// that server over a socket pair and only reads; the buffer is made full by lowering the
// capacity it records. Closing the server's end afterwards ends the call either way.
TEST(PipelineOutOfMemory, AFlushRequestWithoutRoomStillReachesTheServer)
{
    PGconn *c = nullptr;
    int peer = -1;
    ASSERT_TRUE(zembra_test::openSocketPairConnection(&c, &peer));
    Conn conn(c);
    c->connState = CONN_READY;
    c->protocolVersion = 0x30006;
    c->queryState = QUERY_IDLE;
    ASSERT_EQ(PQenterPipelineMode(c), 1) << PQerrorText(c);
    const char *values[] = {"key"};
    ASSERT_EQ(PQpipelineExecPrepared(c, "q1", 1, nullptr, values, nullptr, nullptr, 0), 1)
        << PQerrorText(c);
    ASSERT_GT(c->sendPending, 0) << "the execution went out before the buffer could be filled";
    c->sendCapacity = c->sendPending + 4;  // no room for the five bytes of the request

    std::promise<void> returned;
    std::thread caller([&] {
        zembra_fault_arm_from(1, 1);
        PQfreeResult(PQpipelineResult(c));
        zembra_fault_disarm();
        returned.set_value();
    });
    // The message types the client sends, read for up to five seconds or until a flush.
    std::string types;
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (types.find('H') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd in{peer, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
        while (bytes.size() >= 5) {
            const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
            size_t length = (size_t(p[1]) << 24) | (size_t(p[2]) << 16) | (size_t(p[3]) << 8) | p[4];
            if (bytes.size() < 1 + length)
                break;
            types += bytes[0];
            bytes.erase(0, 1 + length);
        }
    }
    close(peer);
    caller.join();
    returned.get_future().get();
    EXPECT_EQ(types, "BDEH");
}

TEST_F(AllocationFailure, FetchInBatches)
{
    // Each batch handed back to PQexecInto belongs to the connection again and comes back
    // with the rows of the next batch added.
    torture("batches", false, [](PGconn *conn, Outcome &out) {
        PGqueryResult *batch = PQexecIntoFirst(conn, "select n, label from t", nullptr, 16);
        while (batch != nullptr && PQgetResultStatus(batch) == PGRES_PARTIAL_RESULT) {
            if (!checkRows(out, batch, 0, PQrowCount(batch)))
                break;
            batch = PQexecInto(conn, nullptr, batch, PQrowCount(batch) + 16);
        }
        Result last(batch);
        if (out.ok() && checkResult(out, conn, "PQexecInto", last.get(), PGRES_FINAL_RESULT))
            checkRows(out, last.get(), 0, kRows);
    });
}

TEST_F(AllocationFailure, CopyIn)
{
    torture("copy", false, [](PGconn *conn, Outcome &out) {
        Result start(PQexec(conn, "copy t from stdin"));
        if (!checkResult(out, conn, "PQexec copy", start.get(), PGRES_COPY_IN))
            return;
        for (int i = 0; i < 3; ++i)
            if (PQsendCopyData(conn, "row\n", 4) != 1)
                return (void)out.error("PQsendCopyData", PQerrorText(conn));
        PGqueryResult *final = nullptr;
        int done = PQcopyDone(conn, &final);
        Result finalResult(final);
        if (done != 0)
            return (void)out.error("PQcopyDone", PQerrorText(conn));
        if (!checkResult(out, conn, "PQcopyDone", final, PGRES_COMMAND_OK))
            return;
        if (std::string(PQcommandTag(final)) != "COPY 3")
            return (void)out.fault("COPY in counted the wrong rows");

        Unarmed quiet;
        if (std::string(PQcommandTag(final)) != "COPY 3")
            out.fault("COPY counted the wrong rows");
    });
}

TEST_F(AllocationFailure, NoticesAndNotifications)
{
    torture("notify", false, [](PGconn *conn, Outcome &out) {
        PQreplaceNoticeReceiver(conn, [](void *, const PGqueryResult *) {}, nullptr);
        Result res(PQexec(conn, "listen"));
        if (!checkResult(out, conn, "PQexec listen", res.get(), PGRES_COMMAND_OK))
            return;
        Notification *n = PQnextNotification(conn);
        if (n == nullptr)
            return (void)out.fault("the notification was lost");
        {
            Unarmed quiet;
            if (std::string(n->channel) != "jobs" || std::string(n->payload) != std::string(600, 'l'))
                out.fault("the notification is wrong");
        }
        PQfreeNotification(n);
    });
}

TEST_F(AllocationFailure, Cancel)
{
    torture("cancel", false, [](PGconn *conn, Outcome &out) {
        if (PQsendSimpleQuery(conn, "wait") != 1)
            return (void)out.error("PQsendSimpleQuery", PQerrorText(conn));
        CancelHandle *handle = PQcreateCancelHandle(conn);
        char message[256] = "";
        bool sent = handle != nullptr && PQcancel(handle, message, sizeof message) == 1;
        PQfreeCancelHandle(handle);
        if (handle == nullptr)
            out.error("PQcreateCancelHandle", "returned NULL");
        else if (!sent)
            out.error("PQcancel", message);
        // The statement ends either way: cancelled, or after the server's wait.
        bool cancelled = false;
        while (PGqueryResult *res = PQnextResult(conn)) {
            const char *state = PQgetReportField(res, 'C');
            if (state != nullptr && strcmp(state, "57014") == 0)
                cancelled = true;
            else if (PQgetResultStatus(res) == PGRES_FATAL_ERROR)
                out.error("PQnextResult", PQgetResultErrorText(res));
            PQfreeResult(res);
        }
        // With memory short for good, not even the error result of the cancelled statement can
        // be made: the asynchronous calls then end without a result, the error text says why.
        if (sent && !cancelled && out.ok() && PQerrorText(conn)[0] == '\0')
            out.fault("a cancel reported as sent did not cancel");
        else if (sent && !cancelled && out.ok())
            out.error("PQnextResult (no result)", PQerrorText(conn));
    });
}

// The standard library inside a C entry point meets exhausted memory as std::bad_alloc. Here
// every throwing operator new fails (and nothing else does): each call must end with its
// documented failure, and no exception may reach the caller.
TEST_F(AllocationFailure, BadAllocEndsAtTheCBoundary)
{
    // Under valgrind operator new is valgrind's own, and no failure can be injected into it.
    zembra_fault_arm_throwing_new(1, 0);
    try {
        ::operator delete(::operator new(16));
    } catch (const std::bad_alloc &) {
    }
    zembra_fault_disarm();
    if (zembra_fault_fired() == 0)
        GTEST_SKIP() << "operator new cannot fail here";

    auto armed = [](const std::function<void()> &call) {
        zembra_fault_arm_throwing_new(1, 1);
        bool escaped = false;
        try {
            call();
        } catch (...) {
            escaped = true;
        }
        zembra_fault_disarm();
        EXPECT_FALSE(escaped) << "an exception crossed the C boundary";
        EXPECT_EQ(zembra_fault_fired(), 1) << "no std::bad_alloc was raised inside the call";
    };

    // The start-up packet is assembled with the standard library: the connect fails with the
    // out-of-memory text.
    Conn refused;
    armed([&] { refused.reset(PQopen(conninfo_.c_str())); });
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(PQconnectionState(refused.get()), CONN_FAILED);
    EXPECT_STREQ(PQerrorText(refused.get()), "out of memory\n");

    // Whether the statement asked for the bulk load the server starts is read with the
    // standard library: without memory the load is refused as not asked for, the server's
    // error is the command's result, and the connection goes on.
    Conn conn(PQopen(conninfo_.c_str()));
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    const std::string statement = "COPY t FROM LOCAL '" + data_ + "'";
    Result load;
    armed([&] { load.reset(PQexec(conn.get(), statement.c_str())); });
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(PQgetResultStatus(load.get()), PGRES_FATAL_ERROR);
    EXPECT_NE(std::string(PQgetResultErrorText(load.get())).find("not requested"),
              std::string::npos)
        << PQgetResultErrorText(load.get());
    Result next(PQexec(conn.get(), "select 1"));
    ASSERT_EQ(PQgetResultStatus(next.get()), PGRES_TUPLES_OK) << PQerrorText(conn.get());
    EXPECT_STREQ(PQvalue(next.get(), 0, 0), "1");
}

TEST_F(AllocationFailure, BulkLoad)
{
    std::string statement = "COPY t FROM LOCAL '" + data_ + "'";
    torture("bulk load", false, [&statement](PGconn *conn, Outcome &out) {
        Result first(PQexec(conn, statement.c_str()));
        if (!checkResult(out, conn, "PQexec COPY LOCAL", first.get(), PGRES_COPY_MESSAGE))
            return;
        try {
            StdioLoadSource source;
            Protocol::Bulkload load(source, conn);
            load.answerVerifyRequest(PQcopyMessageLength(first.get()));
            load.loadFiles(conn);
            Result final(load.takeFinalResult());
            Unarmed quiet;
            if (final == nullptr || std::string(PQcommandTag(final.get())) != "COPY 3")
                out.fault("the load's result is missing or wrong");
        } catch (const ClientException &e) {
            out.error("Bulkload", e.what());
        } catch (const ServerException &e) {
            out.error("Bulkload (server)", PQgetResultErrorText(e.result));
            PQfreeResult(e.result);
        } catch (const std::bad_alloc &) {
            // The bulk-load classes are C++: running out of memory is their std::bad_alloc.
            out.error("Bulkload", "std::bad_alloc");
        }
    });
}

}  // namespace
