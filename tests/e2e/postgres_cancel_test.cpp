// Cancellation against a real database: PQcancel from a second thread stops a pg_sleep(30)
// running in PostgreSQL behind the test server (testserver/scenarios/postgres.py), and the
// connection goes on. One server, and so one throwaway cluster, for the whole suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "zembra_client.h"
#include "support/api_handles.h"
#include "support/test_server.h"

namespace {

using zembra_test::ScratchDir;
using zembra_test::TestServer;
using Clock = std::chrono::steady_clock;

// Cancels statements on a live PostgreSQL server and checks that the connection stays usable. In
// the main test one thread blocks in PQexec while a second polls pg_stat_activity over another
// connection, and sends the cancel once the sleep shows as active. This text serves both as the
// statement and as the search key, so the two must match exactly. The tests share one server but
// open their own connections.
constexpr const char *kSleep = "select pg_sleep(30)";
constexpr const char *kCanceled = "ERROR :  canceling statement due to user request\n";

using zembra_test::Conn;
using zembra_test::Handle;
using zembra_test::Result;

class PostgresCancelTest : public ::testing::Test {
  protected:
    // The clean environment is in place before the server starts and before a test opens a
    // connection. The outcome is only stored here; SetUp turns a failed start into a failure of
    // each test before its body runs.
    static void SetUpTestSuite() {
        home_ = new ScratchDir;
        zembra_test::useCleanClientEnvironment(home_->path());
        server_ = new TestServer;
        started_ = server_->startNamed("postgres.py");
    }
    // Tears down in reverse order, the server before the scratch directory.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete home_;
        home_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(started_) << "the PostgreSQL test server did not start"; }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a connection
    // that is not ready is still returned.
    static Conn connect() {
        Conn conn(PQopen((server_->hostAndPort() + " sslmode=disable").c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        return conn;
    }

    // Waits (on its own connection) until the database runs the statement text.
    static bool databaseRuns(PGconn *watcher, const std::string &text) {
        // The probe is itself an active statement, but its text differs from the one sought, so it
        // does not count itself.
        std::string probe = "select count(*) from pg_stat_activity where state = 'active' and "
                            "query = '" + text + "'";
        // 2000 rounds with 10 ms pauses wait at least 20 seconds before giving up.
        for (int i = 0; i < 2000; ++i) {
            Result result(PQexec(watcher, probe.c_str()));
            if (result && PQgetResultStatus(result.get()) == PGRES_TUPLES_OK &&
                std::string(PQvalue(result.get(), 0, 0)) == "1")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static ScratchDir *home_;
    static TestServer *server_;
    static bool started_;
};

ScratchDir *PostgresCancelTest::home_ = nullptr;
TestServer *PostgresCancelTest::server_ = nullptr;
bool PostgresCancelTest::started_ = false;

TEST_F(PostgresCancelTest, CancelFromASecondThreadStopsARunningSleepWithinASecond) {
    Conn conn = connect();
    Conn watcher = connect();
    // Made before the connection becomes busy, so the second thread needs only the handle and
    // never touches conn.
    Handle handle(PQcreateCancelHandle(conn.get()));
    ASSERT_NE(handle, nullptr);

    std::atomic<bool> running{false};
    int sent = -1;
    char message[256] = "untouched";
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
        // Without this wait the cancel could arrive before the statement and stop nothing.
        running = databaseRuns(watcher.get(), kSleep);
        // Taken before PQcancel, so the measured time includes sending the request.
        cancelledAt = Clock::now();
        if (running) sent = PQcancel(handle.get(), message, sizeof message);
    });
    Result result(PQexec(conn.get(), kSleep));
    // Taken before the join, so waiting for the other thread does not add to the measured time.
    Clock::time_point returnedAt = Clock::now();
    // Must come before the assertions: a failed ASSERT returns at once, and destroying a joinable
    // thread ends the process. The join also makes the plain variables written by the thread
    // readable here.
    canceller.join();

    ASSERT_TRUE(running) << "the database never ran the statement";
    EXPECT_EQ(sent, 1) << message;
    // A successful cancel leaves the caller's message buffer alone.
    EXPECT_STREQ(message, "untouched");
    EXPECT_LT(std::chrono::duration<double>(returnedAt - cancelledAt).count(), 1.0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(PQgetResultStatus(result.get()), PGRES_FATAL_ERROR);
    // 57014 is the SQLSTATE for query_canceled, which tells this error from other failures.
    EXPECT_STREQ(PQgetReportField(result.get(), 'C'), "57014");
    EXPECT_STREQ(PQgetResultErrorText(result.get()), kCanceled);

    // The connection carries on, and the other one was not touched.
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY);
    Result after(PQexec(conn.get(), "select 6 * 7"));
    ASSERT_EQ(PQgetResultStatus(after.get()), PGRES_TUPLES_OK) << PQerrorText(conn.get());
    EXPECT_STREQ(PQvalue(after.get(), 0, 0), "42");
    Result other(PQexec(watcher.get(), "select 1"));
    EXPECT_EQ(PQgetResultStatus(other.get()), PGRES_TUPLES_OK);
}

// A cancel with no statement running has nothing to stop: the next statement runs to its end.
TEST_F(PostgresCancelTest, CancelWhileIdleStopsNothing) {
    Conn conn = connect();
    Handle handle(PQcreateCancelHandle(conn.get()));
    ASSERT_NE(handle, nullptr);
    char message[256] = "";
    // Success means the request went out, not that a statement was stopped.
    ASSERT_EQ(PQcancel(handle.get(), message, sizeof message), 1) << message;
    // The short sleep gives a late cancel a chance to strike, and the second column proves the
    // statement finished.
    Result result(PQexec(conn.get(), "select pg_sleep(0.2), 'done'"));
    ASSERT_EQ(PQgetResultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorText(conn.get());
    EXPECT_STREQ(PQvalue(result.get(), 0, 1), "done");
}

}  // namespace
