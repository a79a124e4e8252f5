// Local notices through the connection's handlers (exact texts, the 1023-character cut, the
// report fields) and the server parameter list with the two version numbers it sets.
#include "core/notices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/conn.h"
#include "connect/connection.h"
#include "core/result.h"

namespace {

// Snapshot of one notice, filled in while the receiver runs. The strings are copies, so a test can
// compare them however long the notice result itself lives; the printer and its argument are kept
// for comparison and not called.
struct CapturedNotice {
    std::string text;
    std::string severity;
    std::string message;
    ExecStatusType status;
    int fieldCount;
    PQnoticePrinter printer;
    void *printerArg;
};

void captureNotice(void *arg, const PGqueryResult *res)
{
    auto *notices = static_cast<std::vector<CapturedNotice> *>(arg);
    int fields = 0;
    // Counted by walking the list, so a field that the two lookups below do not ask for would
    // still show up in the total.
    for (const ReportField *f = res->messageFields; f != nullptr; f = f->next)
        fields++;
    const char *severity = PQgetReportField(res, 'S');
    const char *message = PQgetReportField(res, 'M');
    notices->push_back({PQgetResultErrorText(res), severity ? severity : "<none>",
                        message ? message : "<none>", PQgetResultStatus(res), fields,
                        res->noticeHandlers.printer, res->noticeHandlers.printerArg});
}

// Appends instead of assigning, so a second call would lengthen the text and break an exact
// comparison.
void capturePrinter(void *arg, const char *message)
{
    static_cast<std::string *>(arg)->append(message);
}

// A real connection object, never connected.
struct ConnFixture : ::testing::Test {
    PGconn *conn = pqNewConnection();
    // gtest builds a new fixture object for each test, so parameters or handlers left on the
    // connection by one test cannot reach the next.
    ~ConnFixture() override { pqFreeConnection(conn); }

    // Lists the names from the head of the list to its tail; the tests below rely on this order to
    // check where a saved entry ends up.
    std::vector<std::string> parameterNames() const
    {
        std::vector<std::string> names;
        for (const ServerParameter *p = conn->serverParameters.get(); p != nullptr; p = p->next)
            names.push_back(p->name);
        return names;
    }
};

using LocalNoticeTest = ConnFixture;
using ParameterStatusTest = ConnFixture;

TEST_F(LocalNoticeTest, ReachesTheReceiverAsANoticeResult)
{
    std::vector<CapturedNotice> notices;
    std::string printed;
    NoticeHandlers handlers{captureNotice, &notices, capturePrinter, &printed};
    pqEmitLocalNotice(&handlers, "message type 0x%02x arrived from server while idle", 0x5a);
    ASSERT_EQ(notices.size(), 1u);
    const CapturedNotice &n = notices[0];
    // The result's error text ends in a newline, while the 'M' field holds the bare message; 0x5a
    // formatted with %02x gives "5a".
    EXPECT_EQ(n.text, "message type 0x5a arrived from server while idle\n");
    EXPECT_EQ(n.message, "message type 0x5a arrived from server while idle");
    EXPECT_EQ(n.severity, "NOTICE");
    // The two fields are the severity 'S' and the message 'M' checked above.
    EXPECT_EQ(n.fieldCount, 2);
    EXPECT_EQ(n.status, PGRES_NONFATAL_ERROR);
    EXPECT_EQ(n.printer, capturePrinter) << "the notice result carries all four handler members";
    EXPECT_EQ(n.printerArg, &printed);
    EXPECT_EQ(printed, "") << "the receiver alone decides about printing";
}

TEST_F(LocalNoticeTest, LongMessagesAreCutAt1023Characters)
{
    std::vector<CapturedNotice> notices;
    NoticeHandlers handlers{captureNotice, &notices, nullptr, nullptr};
    std::string longText(2000, 'q');
    pqEmitLocalNotice(&handlers, "%s", longText.c_str());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, std::string(1023, 'q'));
    // The cut applies to the message alone: 1023 characters are kept and the newline is added
    // after them, so the text is 1024 characters long.
    EXPECT_EQ(notices[0].text, std::string(1023, 'q') + "\n");
    EXPECT_EQ(notices[0].severity, "NOTICE");
}

TEST_F(LocalNoticeTest, NoReceiverDropsTheNotice)
{
    // There are no expectations here: the test passes if both calls return without crashing. The
    // second one passes no handlers at all.
    NoticeHandlers handlers{nullptr, nullptr, capturePrinter, nullptr};
    pqEmitLocalNotice(&handlers, "%s", "dropped");  // the printer would crash on its NULL arg
    pqEmitLocalNotice(nullptr, "%s", "dropped");
}

TEST_F(LocalNoticeTest, DefaultHandlersPrintToStandardError)
{
    ASSERT_EQ(conn->noticeHandlers.receiver, pqDefaultNoticeReceiver);
    PGqueryResult *res = pqNewResult(conn, PGRES_TUPLES_OK);
    // One column and one row make row 0 valid and leave 0..0 as the column range, so the request
    // for column 5 fails on the column check.
    ASSERT_NE(pqAllocColumnDescs(res, 1), nullptr);
    // The row array lives in the result's own memory, so PQfreeResult releases it too; it is
    // requested aligned because a FieldValue holds a pointer.
    auto *row = static_cast<FieldValue *>(pqAllocInResult(res, sizeof(FieldValue), true));
    *row = {-1, res->emptyValue};
    pqAddRow(res, row);
    ::testing::internal::CaptureStderr();
    char *value = PQvalue(res, 0, 5);
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(written, "column number 5 is out of range 0..0\n");
    PQfreeResult(res);
}

TEST_F(LocalNoticeTest, ReplacedPrinterReachesOnlyLaterResults)
{
    // A NULL function only reads the current handler.
    EXPECT_EQ(PQreplaceNoticeReceiver(conn, nullptr, &conn), pqDefaultNoticeReceiver);
    EXPECT_EQ(conn->noticeHandlers.receiver, pqDefaultNoticeReceiver);
    // The argument passed along with the NULL function was &conn; it must be ignored as well, or a
    // later notice would pair the old receiver with a foreign argument.
    EXPECT_EQ(conn->noticeHandlers.receiverArg, nullptr);

    // A result copies the handlers when it is created, so this one keeps the default printer
    // although the connection's printer is replaced two statements later.
    PGqueryResult *before = pqNewResult(conn, PGRES_TUPLES_OK);
    std::string printed;
    EXPECT_EQ(PQreplaceNoticePrinter(conn, capturePrinter, &printed), pqDefaultNoticePrinter);
    PGqueryResult *after = pqNewResult(conn, PGRES_TUPLES_OK);
    // The result has no rows, so the upper bound in the notice is the row count minus one, which
    // is -1.
    PQvalue(after, 1, 0);
    EXPECT_EQ(printed, "row number 1 is out of range 0..-1\n");
    ::testing::internal::CaptureStderr();
    PQvalue(before, 2, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "row number 2 is out of range 0..-1\n");
    // Unchanged text shows that the notice of the older result did not reach the new printer as
    // well.
    EXPECT_EQ(printed, "row number 1 is out of range 0..-1\n");
    PQfreeResult(before);
    PQfreeResult(after);
}

// ---- Parameter status ----

TEST_F(ParameterStatusTest, ServerVersionNumbers)
{
    struct Case {
        const char *value;
        int expected;
    };
    // The number is major * 10000 + minor * 100 + patch: "v12.0.4" gives 120000 + 0 + 4. A missing
    // patch counts as 0, and text after the parsed numbers is ignored, as in "v9.6beta1". Without
    // a lower-case 'v' or a minor number, or when the number would overflow an int, the result is
    // 0.
    const Case cases[] = {
        {"v8.1.0", 80100},   {"v7.2", 70200},      {"v12.0.4", 120004}, {"8.1.0", 0},
        {"v8", 0},           {"", 0},              {"v9.6beta1", 90600}, {"V8.1.0", 0},
        {"v8.1.2.3", 80102}, {"v2147483647.0", 0},
    };
    for (const Case &c : cases) {
        // Preset to a value no case expects, so an expected 0 proves that the number was written
        // and not just left alone.
        conn->serverVersion = -1;
        ASSERT_EQ(pqSaveParameterStatus(conn, "server_version", c.value), 0);
        EXPECT_EQ(conn->serverVersion, c.expected) << c.value;
        // The text is stored unchanged even when no number could be made from it.
        EXPECT_STREQ(pqLookupServerParameter(conn, "server_version"), c.value);
    }
}

TEST_F(ParameterStatusTest, ProtocolVersion)
{
    ASSERT_EQ(pqSaveParameterStatus(conn, "protocol_version", "196613"), 0);
    // The decimal text is parsed into one number with the major version in the upper 16 bits:
    // 196613 = 3 * 65536 + 5.
    EXPECT_EQ(conn->protocolVersion, 0x30005u);
    EXPECT_EQ(PQprotocolMajor(conn), 0) << "a connection that is not up reports 0";
    ASSERT_EQ(pqSaveParameterStatus(conn, "protocol_version", "196614"), 0);
    EXPECT_EQ(conn->protocolVersion, 0x30006u);
    // Other names leave both numbers alone.
    ASSERT_EQ(pqSaveParameterStatus(conn, "Protocol_Version", "1"), 0);
    EXPECT_EQ(conn->protocolVersion, 0x30006u);
}

TEST_F(ParameterStatusTest, ReplacesByExactNameNewestFirst)
{
    ASSERT_EQ(pqSaveParameterStatus(conn, "TimeZone", "UTC"), 0);
    ASSERT_EQ(pqSaveParameterStatus(conn, "client_encoding", "UTF8"), 0);
    ASSERT_EQ(pqSaveParameterStatus(conn, "timezone", "lower"), 0);
    ASSERT_EQ(pqSaveParameterStatus(conn, "TimeZone", "Europe/Berlin"), 0);
    // Saving "TimeZone" again removes its old entry at the tail and puts the new one at the head.
    // "timezone" differs in case, so it is a separate entry and stays.
    EXPECT_EQ(parameterNames(), (std::vector<std::string>{"TimeZone", "timezone", "client_encoding"}));
    EXPECT_STREQ(pqLookupServerParameter(conn, "TimeZone"), "Europe/Berlin");
    EXPECT_STREQ(PQserverParameter(conn, "timezone"), "lower");
    EXPECT_EQ(pqLookupServerParameter(conn, "TIMEZONE"), nullptr);
    EXPECT_EQ(pqLookupServerParameter(conn, nullptr), nullptr);
    EXPECT_EQ(pqLookupServerParameter(nullptr, "TimeZone"), nullptr);

    // Entry, name and value are one block, in that order.
    const ServerParameter *p = conn->serverParameters.get();
    // p + 1 is the first byte behind the entry struct. The value follows the name's terminator,
    // here 9 bytes further on, so neither string may be freed separately.
    EXPECT_EQ(p->name, reinterpret_cast<const char *>(p + 1));
    EXPECT_EQ(p->value, p->name + strlen("TimeZone") + 1);

    // Replacing the newest entry keeps every older one.
    ASSERT_EQ(pqSaveParameterStatus(conn, "TimeZone", "UTC"), 0);
    EXPECT_EQ(parameterNames(), (std::vector<std::string>{"TimeZone", "timezone", "client_encoding"}));
    EXPECT_STREQ(pqLookupServerParameter(conn, "TimeZone"), "UTC");
    EXPECT_STREQ(pqLookupServerParameter(conn, "client_encoding"), "UTF8");

    pqFreeServerParameters(conn);
    // The head must be reset as well as freed, because the next save links its entry in front of
    // it.
    EXPECT_EQ(conn->serverParameters, nullptr);
    ASSERT_EQ(pqSaveParameterStatus(conn, "empty", ""), 0);
    EXPECT_STREQ(pqLookupServerParameter(conn, "empty"), "");
}

TEST_F(ParameterStatusTest, TraceLine)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    conn->traceStream = stream;
    ASSERT_EQ(pqSaveParameterStatus(conn, "DateStyle", "ISO, MDY"), 0);
    // Detached before the stream is closed, so the connection does not keep a pointer to a closed
    // stream when the fixture frees it.
    conn->traceStream = nullptr;
    // open_memstream guarantees the buffer and size only after a flush or close, so this has to
    // come before they are read. The buffer then belongs to the caller, hence the free below.
    fclose(stream);
    EXPECT_EQ(std::string(buffer, size), "pqSaveParameterStatus: 'DateStyle' = 'ISO, MDY'\n");
    free(buffer);
}

TEST_F(ParameterStatusTest, NotificationQueueIsFreed)
{
    for (int i = 0; i < 3; i++) {
        // One zeroed block holds the entry and 4 extra bytes: channel takes the first 2 and
        // payload the last 2, both empty strings. Zeroing also ends the list, since next starts
        // out null.
        auto *n = static_cast<Notification *>(calloc(1, sizeof(Notification) + 4));
        n->channel = reinterpret_cast<char *>(n + 1);
        n->payload = n->channel + 2;
        // The first entry is handed to notificationsFirst; later ones hang off the previous
        // entry's next pointer, and notificationsLast merely points at the tail.
        if (conn->notificationsLast != nullptr)
            conn->notificationsLast->next = n;
        else
            conn->notificationsFirst.reset(n);
        conn->notificationsLast = n;
    }
    pqFreeNotificationQueue(conn);  // ASan reports a leak or a double free
    EXPECT_EQ(conn->notificationsFirst, nullptr);
    // If the tail pointer survived the call, the next append would write into freed memory.
    EXPECT_EQ(conn->notificationsLast, nullptr);
}

}  // namespace
