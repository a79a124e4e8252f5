// Result retrieval: one result per statement of a multi-statement text, the end of a command
// seen again and again, merged fatal errors, a server that goes away at every point of an
// answer, notifications, the asynchronous busy loop in non-blocking mode, result batches and
// the refusal of a new command while a memory-mode batch is pending.
#include <poll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/commands.h"
#include "exec_fixture.h"

using namespace exectest;

namespace {

const char kServerClosed[] =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";

TEST(Retrieve, MultiStatementTextGivesOneResultPerStatement)
{
    ReadyConnection rc;
    rc.peerSend(rowDescription({"a"}) + wire::dataRow({"1"}) + wire::dataRow({nullptr}) +
                complete("SELECT 2") + complete("INSERT 0 1") + rowDescription({"b", "c"}) +
                wire::dataRow({"x", "y"}) + complete("SELECT 1") + ready());
    PGqueryResult *first = PQexecFirst(rc.conn, "select a; insert; select b, c");
    EXPECT_EQ(describe(first), "PGRES_TUPLES_OK tag=SELECT 2 cols=a [1] [NULL]");
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{
                             {'Q', Body().str("select a; insert; select b, c").bytes}}));

    PGqueryResult *second = PQnextResultAfter(rc.conn, first);
    EXPECT_EQ(describe(second), "PGRES_COMMAND_OK tag=INSERT 0 1");
    PGqueryResult *third = PQnextResultAfter(rc.conn, second);
    EXPECT_EQ(describe(third), "PGRES_TUPLES_OK tag=SELECT 1 cols=b,c [x|y]");
    EXPECT_EQ(PQnextResultAfter(rc.conn, third), nullptr);
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    PQfreeResult(first);
    PQfreeResult(second);
    PQfreeResult(third);

    // PQexec keeps only the last result of the same answer.
    rc.peerSend(rowDescription({"a"}) + wire::dataRow({"1"}) + complete("SELECT 1") +
                complete("INSERT 0 1") + ready());
    EXPECT_EQ(take(PQexec(rc.conn, "select a; insert")), "PGRES_COMMAND_OK tag=INSERT 0 1");
    EXPECT_EQ(rc.error(), "");
    EXPECT_EQ(PQcurrentResult(rc.conn), nullptr);
    EXPECT_EQ(PQcurrentResult(nullptr), nullptr);
}

TEST(Retrieve, ExecKeepsTheLastResultAndMergesConsecutiveErrors)
{
    struct Case {
        const char *name;
        std::string answer;
        std::string result;
        std::string error;
    } cases[] = {
        {"two errors in a row", errorReport("first") + errorReport("second") + ready(),
         "PGRES_FATAL_ERROR tag= error=" + errorText("first") + errorText("second"),
         errorText("first") + errorText("second")},
        {"three errors in a row",
         errorReport("a") + errorReport("b") + errorReport("c") + ready(),
         "PGRES_FATAL_ERROR tag= error=" + errorText("a") + errorText("b") + errorText("c"),
         errorText("a") + errorText("b") + errorText("c")},
        {"error after a success", complete("INSERT 0 1") + errorReport("late") + ready(),
         "PGRES_FATAL_ERROR tag= error=" + errorText("late"), errorText("late")},
        {"success after an error", errorReport("early") + complete("INSERT 0 1") + ready(),
         "PGRES_COMMAND_OK tag=INSERT 0 1", ""},
        {"error, success, error", errorReport("one") + complete("SET") + errorReport("two") +
                                       ready(),
         "PGRES_FATAL_ERROR tag= error=" + errorText("two"), errorText("two")},
        {"empty query", message('I') + ready(), "PGRES_EMPTY_QUERY tag=", ""},
        {"no result at all", ready(), "null", ""},
    };
    for (const Case &c : cases) {
        ReadyConnection rc;
        rc.peerSend(c.answer);
        EXPECT_EQ(take(PQexec(rc.conn, "q")), c.result) << c.name;
        EXPECT_EQ(rc.error(), c.error) << c.name;
        EXPECT_EQ(rc.conn->queryState, QUERY_IDLE) << c.name;
    }
}

// The server sends part of its answer and then closes the connection.
TEST(Retrieve, ServerClosingAnywhereInAnAnswerGivesTheClosedText)
{
    std::string row = wire::dataRow({"value"});
    struct Case {
        const char *name;
        std::string sentBeforeClose;
        std::string error;
    } cases[] = {
        {"before any answer", "", kServerClosed},
        {"after the row description", rowDescription({"a"}), kServerClosed},
        {"inside a header", rowDescription({"a"}) + row.substr(0, 3), kServerClosed},
        {"inside a data row", rowDescription({"a"}) + row.substr(0, row.size() - 2),
         kServerClosed},
        {"after command complete", complete("INSERT 0 1"), kServerClosed},
        {"after an error", errorReport("boom"), errorText("boom") + kServerClosed},
    };
    for (const Case &c : cases) {
        ReadyConnection rc;
        rc.peerSend(c.sentBeforeClose);
        shutdown(rc.peer, SHUT_WR);
        PGqueryResult *res = PQexec(rc.conn, "select a");
        EXPECT_EQ(PQgetResultStatus(res), PGRES_FATAL_ERROR) << c.name;
        EXPECT_STREQ(PQgetResultErrorText(res), c.error.c_str()) << c.name;
        EXPECT_EQ(rc.error(), c.error) << c.name;
        PQfreeResult(res);
        EXPECT_EQ(rc.conn->connState, CONN_FAILED) << c.name;
        EXPECT_EQ(rc.conn->socketFd, -1) << c.name;
        EXPECT_EQ(rc.conn->queryState, QUERY_IDLE) << c.name;
        EXPECT_EQ(PQnextResult(rc.conn), nullptr) << c.name;

        EXPECT_EQ(PQexec(rc.conn, "select 1"), nullptr) << c.name;
        EXPECT_EQ(rc.error(), "no connection to the server\n") << c.name;
    }
}

TEST(Retrieve, NotificationsQueueInArrivalOrder)
{
    ReadyConnection rc;
    auto notify = [](int pid, const std::string &channel, const std::string &payload) {
        return message('A', Body().i32(pid).str(channel).str(payload));
    };
    rc.peerSend(notify(7, "first", "one") + rowDescription({"a"}) + wire::dataRow({"1"}) +
                notify(8, "second", "") + complete("SELECT 1") + ready());
    EXPECT_EQ(take(PQexec(rc.conn, "select a")), "PGRES_TUPLES_OK tag=SELECT 1 cols=a [1]");

    Notification *n = PQnextNotification(rc.conn);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->channel, "first");
    EXPECT_STREQ(n->payload, "one");
    EXPECT_EQ(n->serverPid, 7);
    EXPECT_EQ(n->next, nullptr);
    PQfreeNotification(n);
    n = PQnextNotification(rc.conn);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->channel, "second");
    EXPECT_STREQ(n->payload, "");
    PQfreeNotification(n);
    EXPECT_EQ(PQnextNotification(rc.conn), nullptr);

    // One that arrives while the connection is idle is found after reading input.
    rc.peerSend(notify(9, "idle", "later"));
    pollfd entry{rc.conn->socketFd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    EXPECT_EQ(PQreadInput(rc.conn), 1);
    n = PQnextNotification(rc.conn);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->channel, "idle");
    EXPECT_STREQ(n->payload, "later");
    PQfreeNotification(n);
    EXPECT_EQ(PQnextNotification(rc.conn), nullptr);
    EXPECT_EQ(PQnextNotification(nullptr), nullptr);
    PQfreeNotification(nullptr);
    EXPECT_TRUE(rc.notices.empty());
}

TEST(Retrieve, NonBlockingCallerPollsUntilTheAnswerIsComplete)
{
    ReadyConnection rc;
    ASSERT_EQ(PQsetNonBlockingMode(rc.conn, 1), 0);
    ASSERT_EQ(PQsendSimpleQuery(rc.conn, "select a"), 1);
    EXPECT_EQ(PQqueryBusy(rc.conn), 1);
    EXPECT_EQ(PQreadInput(rc.conn), 1);  // nothing there yet is not a failure
    EXPECT_EQ(PQqueryBusy(rc.conn), 1);

    std::string answer = rowDescription({"a"}) + wire::dataRow({"1"}) + wire::dataRow({"2"}) +
                         complete("SELECT 2") + ready();
    size_t half = answer.size() / 2;
    auto waitAndRead = [&] {
        pollfd entry{rc.conn->socketFd, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 10000), 1);
        ASSERT_EQ(PQreadInput(rc.conn), 1);
    };
    rc.peerSend(answer.substr(0, half));
    waitAndRead();
    EXPECT_EQ(PQqueryBusy(rc.conn), 1);
    rc.peerSend(answer.substr(half));
    while (PQqueryBusy(rc.conn))
        waitAndRead();
    EXPECT_EQ(take(PQnextResult(rc.conn)), "PGRES_TUPLES_OK tag=SELECT 2 cols=a [1] [2]");
    EXPECT_EQ(PQqueryBusy(rc.conn), 0);
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    EXPECT_EQ(PQqueryBusy(nullptr), 0);
    EXPECT_EQ(PQreadInput(nullptr), 0);

    // A reading failure is 0.
    rc.resetPeer();
    EXPECT_EQ(PQreadInput(rc.conn), 0);
}

TEST(Retrieve, BatchesByRowCountAreHandedBackToContinue)
{
    ReadyConnection rc;
    std::string rows;
    for (const char *v : {"1", "2", "3", "4", "5"})
        rows += wire::dataRow({v});
    rc.peerSend(rowDescription({"n"}) + rows + complete("SELECT 5") + ready());

    PGqueryResult *batch = PQexecIntoFirst(rc.conn, "select n", nullptr, 2);
    EXPECT_EQ(describe(batch), "PGRES_PARTIAL_RESULT tag= cols=n [1] [2]");
    EXPECT_TRUE(rc.conn->partialResultPending);
    // Handing the batch back sends nothing and continues receiving into it.
    PGqueryResult *more = PQexecInto(rc.conn, "ignored", batch, 4);
    ASSERT_EQ(more, batch);
    EXPECT_EQ(describe(more), "PGRES_PARTIAL_RESULT tag= cols=n [1] [2] [3] [4]");
    PGqueryResult *last = PQexecInto(rc.conn, nullptr, more, -1);
    ASSERT_EQ(last, batch);
    EXPECT_EQ(describe(last), "PGRES_FINAL_RESULT tag=SELECT 5 cols=n [1] [2] [3] [4] [5]");
    EXPECT_FALSE(rc.conn->partialResultPending);
    PQfreeResult(last);
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{{'Q', Body().str("select n").bytes}}));
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
}

TEST(Retrieve, PendingMemoryBatchRefusesANewCommand)
{
    ReadyConnection rc;
    rc.conn->bufferingMode = 1;
    rc.conn->partialResultPending = true;
    rc.conn->queryState = QUERY_BUSY;
    EXPECT_EQ(PQexec(rc.conn, "select 1"), nullptr);
    EXPECT_EQ(rc.error(),
              "Multiple commands cannot be active on the same connection. Consider increasing "
              "ResultBufferSize or fetching all results before initiating another command.");
    EXPECT_EQ(rc.sent(), std::vector<ClientMessage>{});
    EXPECT_EQ(rc.conn->queryState, QUERY_BUSY);
    rc.conn->queryState = QUERY_IDLE;
}

TEST(Retrieve, ImpossibleQueryStateGivesAnErrorResult)
{
    ReadyConnection rc;
    rc.conn->queryState = 9;
    EXPECT_EQ(take(PQnextResult(rc.conn)),
              "PGRES_FATAL_ERROR tag= error=unexpected asyncStatus: 9\n");
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
    // A synchronous call drops that error and goes on, instead of collecting it for ever.
    rc.conn->queryState = 9;
    rc.peerSend(complete("SELECT 0") + ready());
    EXPECT_EQ(take(PQexec(rc.conn, "select 1")), "PGRES_COMMAND_OK tag=SELECT 0");
    EXPECT_EQ(PQnextResult(nullptr), nullptr);
    EXPECT_EQ(PQfirstResult(nullptr), nullptr);
}

TEST(Retrieve, NewCommandDropsWhatThePreviousOneLeft)
{
    ReadyConnection rc;
    rc.peerSend(complete("SET") + complete("INSERT 0 2") + ready());
    EXPECT_EQ(take(PQexecFirst(rc.conn, "set x; insert")), "PGRES_COMMAND_OK tag=SET");
    EXPECT_EQ(rc.conn->queryState, QUERY_BUSY);
    // The rest of the first command's answer is read and dropped before the next is sent.
    rc.peerSend(complete("SELECT 0") + ready());
    EXPECT_EQ(take(PQexec(rc.conn, "select")), "PGRES_COMMAND_OK tag=SELECT 0");
    EXPECT_EQ(rc.sent(), (std::vector<ClientMessage>{{'Q', Body().str("set x; insert").bytes},
                                                     {'Q', Body().str("select").bytes}}));
}

}  // namespace
