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

// A server may answer one command with any number of errors. The merged text keeps the first
// ones whole up to the limit and then counts the rest in one line, and the result's memory
// stays a small multiple of the limit however many come.
TEST(Retrieve, ManyErrorsInOneAnswerAreKeptUpToTheLimitAndCounted)
{
    struct Case {
        const char *name;
        int errors;
        size_t messageLength;
    } cases[] = {
        {"one left out", 4, 20000},
        {"thousands", 4000, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer, kept;
        int keptCount = 0;
        for (int i = 0; i < c.errors; i++) {
            std::string number = std::to_string(i);
            std::string text = number + std::string(c.messageLength - number.size(), '.');
            answer += errorReport(text);
            if (keptCount == i && kept.size() + errorText(text).size() <= kResultErrorTextLimit) {
                kept += errorText(text);
                keptCount++;
            }
        }
        answer += ready();
        int omitted = c.errors - keptCount;
        ASSERT_GT(omitted, 0);
        std::string expected =
            kept + (omitted == 1 ? std::string("(1 more error message not shown)\n")
                                 : "(" + std::to_string(omitted) + " more error messages not shown)\n");

        ReadyConnection rc;
        rc.serve([answer](int peer) {
            ASSERT_EQ(write(peer, answer.data(), answer.size()), ssize_t(answer.size()));
        });
        PGqueryResult *res = PQexec(rc.conn, "q");
        rc.joinServer();
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(PQgetResultStatus(res), PGRES_FATAL_ERROR);
        // Compared whole, shown by its end: the texts run to tens of kilobytes.
        auto tail = [](const std::string &text) {
            return text.substr(text.size() - std::min<size_t>(text.size(), 80));
        };
        std::string text = PQgetResultErrorText(res);
        EXPECT_TRUE(text == expected) << text.size() << " bytes ending " << tail(text);
        EXPECT_TRUE(rc.error() == expected) << rc.error().size() << " bytes ending " << tail(rc.error());
        EXPECT_LE(res->bytesAllocated, uint64_t(4 * kResultErrorTextLimit));
        EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
        PQfreeResult(res);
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

// A message that has wholly arrived but is shorter than its fields, sent by a server that then
// waits for the client: the command ends with the mismatch error instead of waiting for bytes
// that never come, and the connection takes the next command.
TEST(Retrieve, MessageShorterThanItsFieldsEndsTheCommandWithoutWaiting)
{
    auto mismatch = [](char type) {
        return std::string("message contents do not agree with length in message type \"") +
               type + "\"\n";
    };
    std::string cutRow = wire::messageWithLength('D', 4 + 6, Body().i16(1).i32(1000).bytes);
    struct Case {
        const char *name;
        std::string answer;  // everything the server sends before it waits
        std::string error;
    } cases[] = {
        {"ready for query without its status",
         complete("SELECT 0") + wire::messageWithLength('Z', 4, ""), mismatch('Z')},
        {"data row cut inside its value", rowDescription({"a"}) + cutRow + ready(), mismatch('D')},
        {"command tag without its NUL, last before ready for query",
         wire::messageWithLength('C', 4 + 3, "abc") + ready(), mismatch('C')},
        // The fields read on into the ready-for-query behind it, whose bytes end the list.
        {"error report without its terminator",
         wire::messageWithLength('E', 4 + 3, Body().i8('M').str("x").bytes) + ready(),
         ":  x\n" + mismatch('E')},
    };
    for (const Case &c : cases) {
        ReadyConnection rc;
        rc.peerSend(c.answer);
        EXPECT_EQ(take(PQexec(rc.conn, "q")), "PGRES_FATAL_ERROR tag= error=" + c.error) << c.name;
        EXPECT_EQ(rc.error(), c.error) << c.name;
        EXPECT_EQ(rc.conn->queryState, QUERY_IDLE) << c.name;
        EXPECT_EQ(PQnextResult(rc.conn), nullptr) << c.name;
        rc.peerSend(complete("SELECT 1") + ready());
        EXPECT_EQ(take(PQexec(rc.conn, "next")), "PGRES_COMMAND_OK tag=SELECT 1") << c.name;
        EXPECT_EQ(rc.conn->connState, CONN_READY) << c.name;
    }
}

// A length word that cannot frame its message: the parser only records that the connection
// cannot go on, and the command layer closes the socket before it hands out the error.
TEST(Retrieve, LostSynchronizationClosesTheSocket)
{
    ReadyConnection rc;
    rc.peerSend(wire::messageWithLength('C', 3, "") + ready());
    ASSERT_EQ(PQsendSimpleQuery(rc.conn, "q"), 1);
    const std::string lost = "lost synchronization with server: got message type \"C\", length 3\n";
    EXPECT_EQ(take(PQnextResult(rc.conn)), "PGRES_FATAL_ERROR tag= error=" + lost);
    EXPECT_EQ(rc.conn->socketFd, -1);
    EXPECT_EQ(rc.conn->connState, CONN_FAILED);
    EXPECT_FALSE(rc.conn->closeSocketPending);
    EXPECT_EQ(take(PQnextResult(rc.conn)), "PGRES_FATAL_ERROR tag= error=connection not open\n");
    EXPECT_EQ(PQnextResult(rc.conn), nullptr);
}

// Between commands such a message cannot fail a command: it is a notice, and the next command
// runs as usual instead of taking an error left over and then waiting for a second answer.
TEST(Retrieve, MessageShorterThanItsFieldsWhileIdleIsANotice)
{
    ReadyConnection rc;
    rc.peerSend(wire::messageWithLength('S', 4 + 2, Body().str("a").bytes));
    pollfd entry{rc.conn->socketFd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    EXPECT_EQ(PQreadInput(rc.conn), 1);
    EXPECT_EQ(PQnextNotification(rc.conn), nullptr);  // parses what arrived
    EXPECT_EQ(rc.notices, (std::vector<std::string>{
                              "notice: message contents do not agree with length in message "
                              "type \"S\"\n"}));
    EXPECT_EQ(rc.conn->queryState, QUERY_IDLE);
    rc.peerSend(complete("SELECT 1") + ready());
    EXPECT_EQ(take(PQexec(rc.conn, "select")), "PGRES_COMMAND_OK tag=SELECT 1");
    EXPECT_EQ(rc.error(), "");
}

// A COPY response too short to read leaves the server waiting for COPY data: the client tells
// it that the COPY failed, so that the server ends the statement and is ready again.
TEST(Retrieve, UnreadableCopyResponseAbortsTheCopyOnTheServer)
{
    const std::string reason = "message contents do not agree with length in message type \"G\"";
    for (int kind : {KIND_SIMPLE, KIND_EXTENDED}) {
        ReadyConnection rc;
        std::vector<ClientMessage> seen;
        rc.serve([&seen, kind](int fd) {
            ClientMessage m;
            auto reply = [fd](const std::string &bytes) {
                return write(fd, bytes.data(), bytes.size()) ==
                       static_cast<ssize_t>(bytes.size());
            };
            // The statement's messages end with 'Q' or with 'S'.
            do {
                if (!readClientMessage(fd, &m))
                    return;
                seen.push_back(m);
            } while (m.type != 'Q' && m.type != 'S');
            if (!reply(wire::messageWithLength('G', 5, std::string(1, '\0'))))
                return;
            while (readClientMessage(fd, &m)) {
                seen.push_back(m);
                if (m.type == 'f' && !reply(errorReport("COPY from stdin failed: " +
                                                        std::string(m.body.c_str()), "57014")))
                    return;
                if (m.type == 'f' && kind == KIND_SIMPLE) {
                    reply(ready());
                    return;
                }
                if (m.type == 'S') {
                    reply(ready());
                    return;
                }
            }
        });
        PGqueryResult *res =
            kind == KIND_SIMPLE
                ? PQexec(rc.conn, "copy t from stdin")
                : PQexecStatementPiecesInto(rc.conn, "c", 0, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, 0, nullptr, -1);
        // PQexec merges the two errors; PQexecStatementPiecesInto hands out the first.
        std::string errors = describe(res);
        PQfreeResult(res);
        while (PGqueryResult *more = PQnextResult(rc.conn)) {
            errors += " | " + describe(more);
            PQfreeResult(more);
        }
        std::string serverError = errorText("COPY from stdin failed: " + reason);
        EXPECT_EQ(errors, kind == KIND_SIMPLE
                              ? "PGRES_FATAL_ERROR tag= error=" + reason + "\n" + serverError
                              : "PGRES_FATAL_ERROR tag= error=" + reason +
                                    "\n | PGRES_FATAL_ERROR tag= error=" + serverError)
            << kind;
        rc.joinServer();
        EXPECT_EQ(rc.conn->queryState, QUERY_IDLE) << kind;
        ASSERT_GE(seen.size(), 2u) << kind;
        std::vector<ClientMessage> tail(seen.end() - (kind == KIND_SIMPLE ? 1 : 2), seen.end());
        std::vector<ClientMessage> expected = {{'f', Body().str(reason).bytes}};
        if (kind != KIND_SIMPLE)
            expected.push_back({'S', ""});
        EXPECT_EQ(tail, expected) << kind;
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
    rc.conn->bufferingMode = BUFFER_BY_BYTE_SIZE;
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
