// The connection object: defaults, the accessors and setters with their NULL-connection
// values, the setter rules, the authentication-failure test, the notice handlers and the lock
// hook, and what close sends to the server.
#include "connect/connection.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/protocol/connected_pair.h"
#include "core/conn.h"
#include "core/notices.h"
#include "core/result.h"
#include "protocol/message_buffer.h"
#include "protocol/input_buffer.h"

namespace {

// Owns one connection object for the length of a test. PQdisconnect accepts NULL, so the
// destructor is still fine when pqNewConnection gave nothing and an assertion ended the test
// early. Don't copy it: both copies would hold the same pointer and each destructor would
// disconnect it. The arrow operator reaches the raw fields, which lets a test set states that no
// public setter offers.
struct Connection {
    PGconn *conn = pqNewConnection();
    ~Connection() { PQdisconnect(conn); }
    PGconn *operator->() { return conn; }
};

TEST(ConnectionObject, NewObjectHasItsDefaults) {
    Connection c;
    // Has to be an ASSERT, since the checks further down read fields through the pointer and would
    // crash on NULL.
    ASSERT_NE(c.conn, nullptr);
    EXPECT_EQ(PQconnectionState(c.conn), CONN_FAILED);
    EXPECT_EQ(PQsocketOf(c.conn), -1);
    EXPECT_STREQ(PQerrorText(c.conn), "");
    EXPECT_EQ(PQprotocolMajor(c.conn), 0);
    EXPECT_EQ(PQserverVersionNumber(c.conn), 0);
    // 4 is the answer for a connection that is not ready, whatever the transaction field holds; a
    // NULL connection gives the same number.
    EXPECT_EQ(PQtransactionState(c.conn), 4);
    // The default equals the smallest batch PQsetBufferByteLimit will store, so passing it a small
    // positive value on a new object changes nothing.
    EXPECT_EQ(PQbufferByteLimit(c.conn), 131072);
    EXPECT_EQ(PQbufferingMode(c.conn), 0);
    EXPECT_EQ(c->errorVerbosity, 1);
    EXPECT_EQ(c->queryState, QUERY_IDLE);
    EXPECT_TRUE(c->tlsWanted);
    EXPECT_FALSE(c->tlsDeferred);
    EXPECT_FALSE(c->nonBlocking);
    EXPECT_EQ(c->resultRowLimit, -1);
    EXPECT_EQ(c->input->capacity, 16384);
    EXPECT_EQ(c->sendCapacity, 16384);
    // Both handlers are set from the start, so a notice that arrives before the caller installs
    // anything still has somewhere to go.
    EXPECT_EQ(c->noticeHandlers.receiver, pqDefaultNoticeReceiver);
    EXPECT_EQ(c->noticeHandlers.printer, pqDefaultNoticePrinter);
    EXPECT_EQ(c->noticeHandlers.receiverArg, nullptr);
    EXPECT_EQ(c->requestedProtocolVersion, 0u);
    EXPECT_NE(c->scratchText.text, nullptr);
}

// Empty callbacks for the handler tests. What counts is their addresses, which the replace
// functions have to hand back as the previous handler.
void ignoreNotice(void *, const PGqueryResult *) {}
void ignoreText(void *, const char *) {}
void ignoreRow(void *, const RowValue *, int) {}

// Calls the public functions with a NULL connection, where the result has to be a fixed value and
// not a crash. The lambdas capture nothing, so they convert to plain function pointers and calls
// with different arguments fit one table; the name in each row identifies the call that failed.
TEST(ConnectionObject, NullConnectionGivesFixedValuesAndSettersDoNothing) {
    struct TextCase {
        const char *name;
        char *(*call)();
    } texts[] = {
        {"PQdatabaseName", [] { return PQdatabaseName(nullptr); }},
        {"PQuserName", [] { return PQuserName(nullptr); }},
        {"PQpasswordOf", [] { return PQpasswordOf(nullptr); }},
        {"PQhostOf", [] { return PQhostOf(nullptr); }},
        {"PQportOf", [] { return PQportOf(nullptr); }},
        {"PQttyOf", [] { return PQttyOf(nullptr); }},
        {"PQserverOptionsOf", [] { return PQserverOptionsOf(nullptr); }},
        {"PQserverParameter", [] { return PQserverParameter(nullptr, "server_version"); }},
        {"PQclientLabel", [] { return PQclientLabel(nullptr); }},
        {"PQsslModeOf", [] { return PQsslModeOf(nullptr); }},
        {"PQkerberosServiceName", [] { return PQkerberosServiceName(nullptr); }},
        {"PQkerberosHostName", [] { return PQkerberosHostName(nullptr); }},
    };
    // A missing connection gives a null pointer and not an empty string, so a caller must test the
    // result before using it as text.
    for (const TextCase &c : texts) EXPECT_EQ(c.call(), nullptr) << c.name;

    // The expected values are written as plain numbers, so a renumbered state would fail here even
    // if its name stayed. The handler rows turn the returned pointer into a number: 0 means that
    // no previous handler came back. PQsetErrorDetail returns 1, the same verbosity a new
    // connection starts with.
    struct NumberCase {
        const char *name;
        int (*call)();
        int expected;
    } numbers[] = {
        {"PQconnectionState", [] { return static_cast<int>(PQconnectionState(nullptr)); }, 1},
        {"PQtransactionState", [] { return PQtransactionState(nullptr); }, 4},
        {"PQprotocolMajor", [] { return PQprotocolMajor(nullptr); }, 0},
        {"PQserverVersionNumber", [] { return PQserverVersionNumber(nullptr); }, 0},
        {"PQisAuthenticationFailure", [] { return PQisAuthenticationFailure(nullptr); }, 0},
        {"PQsocketOf", [] { return PQsocketOf(nullptr); }, -1},
        {"PQserverPid", [] { return PQserverPid(nullptr); }, 0},
        {"PQloadBalanceWanted", [] { return PQloadBalanceWanted(nullptr); }, 0},
        {"PQloadBalanceState", [] { return PQloadBalanceState(nullptr); }, 0},
        {"PQbufferingMode", [] { return PQbufferingMode(nullptr); }, 0},
        {"PQbufferByteLimit", [] { return PQbufferByteLimit(nullptr); }, 0},
        {"PQsetClientLabel", [] { return PQsetClientLabel(nullptr, "label"); }, 0},
        {"PQsetErrorDetail", [] { return PQsetErrorDetail(nullptr, 2); }, 1},
        {"PQreplaceNoticeReceiver",
         [] { return PQreplaceNoticeReceiver(nullptr, ignoreNotice, nullptr) == nullptr ? 0 : 1; }, 0},
        {"PQreplaceNoticePrinter",
         [] { return PQreplaceNoticePrinter(nullptr, ignoreText, nullptr) == nullptr ? 0 : 1; }, 0},
        {"PQsetRowCallback",
         [] { return PQsetRowCallback(nullptr, ignoreRow, nullptr) == nullptr ? 0 : 1; }, 0},
    };
    for (const NumberCase &c : numbers) EXPECT_EQ(c.call(), c.expected) << c.name;

    // Unlike the other text accessors, this one returns a message for NULL, so error reporting can
    // print it without a check of its own.
    EXPECT_STREQ(PQerrorText(nullptr), "connection pointer is NULL\n");

    // The setters must simply return.
    PQdisableCopyLocal(nullptr, 1);
    PQsetLoadBalance(nullptr, 1);
    PQsetBufferingMode(nullptr, 1);
    PQsetBufferByteLimit(nullptr, 1);
    PQsetClientType(nullptr, "t");
    PQsetClientVersion(nullptr, "v");
    // This setter has a result to report: a NULL connection gives -1, the same as a mode name it
    // refuses.
    EXPECT_EQ(PQsetSslMode(nullptr, "require"), -1);
    PQsetRootCertFile(nullptr, "/r");
    PQsetClientCertFile(nullptr, "/c");
    PQsetClientKeyFile(nullptr, "/k");
    PQsetKerberosServiceName(nullptr, "s");
    PQsetKerberosHostName(nullptr, "h");
    PQsetProtocolVersion(nullptr, "3.6");
    PQsetPreferredFamily(nullptr, "ipv4");
    PQstartTrace(nullptr, stderr);
    PQstopTrace(nullptr);
    // The teardown functions take NULL as well, both the public one and the two internal ones. The
    // Connection helper depends on it.
    PQdisconnect(nullptr);
    pqCloseConnection(nullptr);
    pqFreeConnection(nullptr);
}

// Pairs each accessor with the field it must read by way of a pointer to member. Each field gets a
// different text, its own row name, so an accessor wired to the wrong field returns either NULL or
// another row's name.
TEST(ConnectionObject, AccessorsReadTheirFields) {
    Connection c;
    struct Case {
        const char *name;
        OwnedText PGconn::*field;
        char *(*accessor)(const PGconn *);
    } cases[] = {
        {"database", &PGconn::databaseName, PQdatabaseName},
        {"user", &PGconn::userName, PQuserName},
        {"host", &PGconn::hostName, PQhostOf},
        {"port", &PGconn::portText, PQportOf},
        {"tty", &PGconn::ttyName, PQttyOf},
        {"options", &PGconn::serverOptions, PQserverOptionsOf},
        {"client label", &PGconn::clientLabel, PQclientLabel},
        {"sslmode", &PGconn::sslMode, PQsslModeOf},
        {"krbsrvname", &PGconn::kerberosServiceName, PQkerberosServiceName},
        {"krbhostname", &PGconn::kerberosHostName, PQkerberosHostName},
    };
    for (const Case &k : cases) {
        // An option that was not set reads as NULL, not as an empty string. The check has to come
        // before the field is filled; after that, the field owns the strdup copy.
        EXPECT_EQ(k.accessor(c.conn), nullptr) << k.name;
        (c.conn->*k.field).reset(strdup(k.name));
        EXPECT_STREQ(k.accessor(c.conn), k.name) << k.name;
    }
    EXPECT_EQ(PQpasswordOf(c.conn), nullptr);
    c->password.reset(strdup("password"));
    EXPECT_STREQ(PQpasswordOf(c.conn), "password");

    // A socket path stands in for a missing host name.
    c->hostName.reset();
    // The loop above left "host" in hostName, so that field is emptied first; with no host name
    // set, PQhostOf turns to the socket path.
    c->socketPath.reset(strdup("/tmp/socket"));
    EXPECT_STREQ(PQhostOf(c.conn), "/tmp/socket");

    // 0 means the parameter was stored. The lookup after it compares names exactly, so
    // "Client_Encoding" does not find "client_encoding", and a NULL name finds nothing.
    ASSERT_EQ(pqSaveParameterStatus(c.conn, "client_encoding", "UTF8"), 0);
    EXPECT_STREQ(PQserverParameter(c.conn, "client_encoding"), "UTF8");
    EXPECT_EQ(PQserverParameter(c.conn, "Client_Encoding"), nullptr);
    EXPECT_EQ(PQserverParameter(c.conn, nullptr), nullptr);

    // The connection is still in its initial failed state, so the answer comes from the kind of
    // the pending query and not from whether the connection is ready.
    c->pendingQueryKind = KIND_BULK_LOAD;
    EXPECT_EQ(PQinBulkLoad(c.conn), 1);
    c->pendingQueryKind = KIND_SIMPLE;
    EXPECT_EQ(PQinBulkLoad(c.conn), 0);
}

// The four stored values are set once and stay the same; only the two state fields change from row
// to row. A differing result therefore shows an accessor hiding a stored value because of the
// state.
TEST(ConnectionObject, StateDependentAccessors) {
    Connection c;
    // The version packs the major number into the high 16 bits and the minor into the low 16:
    // 0x30006 is 3.6, and PQprotocolMajor gives 3.
    c->protocolVersion = 0x30006;
    c->serverVersion = 80100;
    c->serverPid = 4242;
    c->transactionState = 2;
    // Ready and idle shows the stored values. A running query reports transaction state 1 in place
    // of the stored 2. While ready is awaited, the protocol and server versions are already
    // visible, but the process id reads 0 and the transaction state 4. A failed connection shows
    // none of the stored values, although the fields still hold them.
    struct Case {
        const char *name;
        int connState, queryState;
        int transaction, major, version, pid;
    } cases[] = {
        {"ready and idle", CONN_READY, QUERY_IDLE, 2, 3, 80100, 4242},
        {"ready, query running", CONN_READY, QUERY_BUSY, 1, 3, 80100, 4242},
        {"awaiting ready", CONN_AWAITING_READY, QUERY_IDLE, 4, 3, 80100, 0},
        {"failed", CONN_FAILED, QUERY_IDLE, 4, 0, 0, 0},
    };
    for (const Case &k : cases) {
        c->connState = k.connState;
        c->queryState = k.queryState;
        EXPECT_EQ(PQtransactionState(c.conn), k.transaction) << k.name;
        EXPECT_EQ(PQprotocolMajor(c.conn), k.major) << k.name;
        EXPECT_EQ(PQserverVersionNumber(c.conn), k.version) << k.name;
        EXPECT_EQ(PQserverPid(c.conn), k.pid) << k.name;
    }
    // Puts the object back into its initial states before the helper disconnects it, so the
    // teardown does not depend on which row happens to be last in the table.
    c->connState = CONN_FAILED;
    c->queryState = QUERY_IDLE;
}

// Zero is kept as it is and means off. Other values below 131072 are raised to it, negative ones
// included: 131071 becomes 131072 and so does -5. There is no upper cap, as INT_MAX is stored
// unchanged.
TEST(ConnectionObject, BufferByteLimitRaisesSmallValuesToTheMinimumBatch) {
    Connection c;
    struct Case {
        const char *name;
        int given, stored;
    } cases[] = {
        {"one hundred", 100, 131072},     {"one", 1, 131072},
        {"just below", 131071, 131072},   {"zero switches off", 0, 0},
        {"exactly the minimum", 131072, 131072}, {"above", 200000, 200000},
        {"largest", INT_MAX, INT_MAX},    {"negative", -5, 131072},
        {"most negative", INT_MIN, 131072},
    };
    // The rows share one connection, so their order adds proof: -5 comes right after INT_MAX, and
    // reading 131072 then shows that the value was raised, not that the call was ignored.
    for (const Case &k : cases) {
        PQsetBufferByteLimit(c.conn, k.given);
        EXPECT_EQ(PQbufferByteLimit(c.conn), k.stored) << k.name;
    }
}

// 3.4, 3.5 and 3.6 are stored as asked. Text that names another version or can't be read stores
// 3.5, that is 0x30005, so a bad value still leaves a usable request behind.
TEST(ConnectionObject, ProtocolVersionAcceptsOnly34To36) {
    Connection c;
    // The wrapping rows guard against narrowing: 4294967299 is 2^32 + 3 and 4294967302 is 2^32 +
    // 6, so cut to 32 bits they would pass as 3 and 6. The blank rows follow scanf rules: %d skips
    // blanks before a number, which lets " 3. 6" through, but the dot must follow the major
    // directly, so "3 .6" fails. Text after the minor is not looked at, so "3.4beta" counts as
    // 3.4.
    struct Case {
        const char *name;
        const char *text;
        unsigned int stored;
    } cases[] = {
        {"3.6", "3.6", 0x30006},      {"3.4", "3.4", 0x30004},
        {"3.5", "3.5", 0x30005},      {"3.3 too old", "3.3", 0x30005},
        {"3.7 too new", "3.7", 0x30005}, {"major 4", "4.5", 0x30005},
        {"one number", "3", 0x30005}, {"not numbers", "three.six", 0x30005},
        {"negative minor", "3.-1", 0x30005}, {"empty", "", 0x30005},
        {"huge major", "99999.5", 0x30005},
        {"major wrapping to 3", "4294967299.6", 0x30005},
        {"minor wrapping to 6", "3.4294967302", 0x30005},
        {"blanks as %d reads them", " 3. 6", 0x30006},
        {"text after the minor", "3.4beta", 0x30004},
        {"blank before the dot", "3 .6", 0x30005},
    };
    for (const Case &k : cases) {
        // Zero is not a value the setter stores, so clearing the field first proves that a 3.5 was
        // written by this call and is not left over from the row before.
        c->requestedProtocolVersion = 0;
        PQsetProtocolVersion(c.conn, k.text);
        EXPECT_EQ(c->requestedProtocolVersion, k.stored) << k.name;
    }
    c->requestedProtocolVersion = 0x30004;
    // NULL differs from unreadable text: it leaves the earlier request alone and does not fall
    // back to 3.5.
    PQsetProtocolVersion(c.conn, nullptr);
    EXPECT_EQ(c->requestedProtocolVersion, 0x30004u);
}

TEST(ConnectionObject, StringSettersCopyReplaceAndIgnoreNull) {
    Connection c;
    // PQsetClientLabel returns a result and so does not match the void pointer type; its row wraps
    // it in a lambda that drops the value. SIZE_MAX in the limit column marks a setter that does
    // not shorten its text.
    struct Case {
        const char *name;
        void (*set)(PGconn *, const char *);
        OwnedText PGconn::*field;
        size_t limit;
    } cases[] = {
        {"client type", PQsetClientType, &PGconn::clientType, 255},
        {"client version", PQsetClientVersion, &PGconn::clientVersion, 255},
        {"client label", [](PGconn *p, const char *t) { PQsetClientLabel(p, t); },
         &PGconn::clientLabel, 255},
        {"root certificate", PQsetRootCertFile, &PGconn::rootCertFile, SIZE_MAX},
        {"client certificate", PQsetClientCertFile, &PGconn::clientCertFile, SIZE_MAX},
        {"client key", PQsetClientKeyFile, &PGconn::clientKeyFile, SIZE_MAX},
        {"krbsrvname", PQsetKerberosServiceName, &PGconn::kerberosServiceName, SIZE_MAX},
        {"krbhostname", PQsetKerberosHostName, &PGconn::kerberosHostName, SIZE_MAX},
    };
    const std::string longText(300, 'L');
    for (const Case &k : cases) {
        // The text sits in a changeable array so it can be overwritten after the call. The field
        // must still read "first", which holds only if the setter made its own copy; callers may
        // therefore reuse or free their buffer.
        char given[] = "first";
        k.set(c.conn, given);
        given[0] = 'X';
        EXPECT_STREQ((c.conn->*k.field).get(), "first") << k.name;
        k.set(c.conn, "second");
        EXPECT_STREQ((c.conn->*k.field).get(), "second") << k.name;
        // NULL means no change, so these setters can't be used to clear a field.
        k.set(c.conn, nullptr);
        EXPECT_STREQ((c.conn->*k.field).get(), "second") << k.name;
        k.set(c.conn, longText.c_str());
        // For the 300-character text, min(255, 300) expects the first 255 characters from the
        // client type, version and label, while min(SIZE_MAX, 300) expects certificate paths and
        // Kerberos names to come back whole. Cutting a path would name a different file.
        EXPECT_EQ(std::string((c.conn->*k.field).get()), longText.substr(0, std::min(k.limit, longText.size())))
            << k.name;
    }
    // The label setter also reports what it did: 1 for stored, 0 for a NULL text, which leaves the
    // earlier label in place.
    EXPECT_EQ(PQsetClientLabel(c.conn, "label"), 1);
    EXPECT_EQ(PQsetClientLabel(c.conn, nullptr), 0);
    EXPECT_STREQ(PQclientLabel(c.conn), "label");
}

// Only the six names are taken; a near miss keeps the mode that was set and says why.
TEST(ConnectionObject, SslModeSetterTakesOnlyTheSixModeNames) {
    Connection c;
    // The order matters: "verify-full" comes last and is the mode that the refused values below
    // must leave in place.
    for (const char *mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
        EXPECT_EQ(PQsetSslMode(c.conn, mode), 0) << mode;
        EXPECT_STREQ(PQsslModeOf(c.conn), mode);
    }
    // The message quotes the refused value exactly, which makes a stray blank visible. A NULL is
    // written without quotes, so it can't be confused with the word "NULL" given as a mode.
    struct Case {
        const char *name;
        const char *mode;
        const char *text;
    } cases[] = {
        {"capitals", "REQUIRE", "invalid sslmode value: \"REQUIRE\"\n"},
        {"mixed case", "Verify-Full", "invalid sslmode value: \"Verify-Full\"\n"},
        {"unknown word", "bogus", "invalid sslmode value: \"bogus\"\n"},
        {"underscore", "verify_full", "invalid sslmode value: \"verify_full\"\n"},
        {"trailing blank", "verify-full ", "invalid sslmode value: \"verify-full \"\n"},
        {"leading blank", " require", "invalid sslmode value: \" require\"\n"},
        {"empty", "", "invalid sslmode value: \"\"\n"},
        {"null", nullptr, "invalid sslmode value: NULL\n"},
    };
    // The error text is compared as a whole, so each refusal must replace the message of the one
    // before; appended messages would fail from the second row on.
    for (const Case &k : cases) {
        EXPECT_EQ(PQsetSslMode(c.conn, k.mode), -1) << k.name;
        EXPECT_STREQ(PQsslModeOf(c.conn), "verify-full") << k.name;
        EXPECT_STREQ(PQerrorText(c.conn), k.text) << k.name;
    }
}

TEST(ConnectionObject, NumericSettersStoreTheirValues) {
    Connection c;
    // 256 has a zero low byte, so storing the argument in a single byte would turn it into off.
    // Any nonzero value has to count as on.
    PQdisableCopyLocal(c.conn, 256);
    EXPECT_TRUE(c->copyLocalDisabled);
    PQdisableCopyLocal(c.conn, 0);
    EXPECT_FALSE(c->copyLocalDisabled);
    PQsetLoadBalance(c.conn, 1);
    EXPECT_EQ(PQloadBalanceWanted(c.conn), 1);
    // The state is written straight into the field, since it belongs to the negotiation and is not
    // derived from the wanted flag set just above.
    c->loadBalanceState = 3;
    EXPECT_EQ(PQloadBalanceState(c.conn), 3);
    PQsetBufferingMode(c.conn, 1);
    EXPECT_EQ(PQbufferingMode(c.conn), 1);
    // The setter returns the verbosity it replaces: first the default 1, then the 2 stored by the
    // call before. A caller can use that to restore the old level.
    EXPECT_EQ(PQsetErrorDetail(c.conn, 2), 1);
    EXPECT_EQ(PQsetErrorDetail(c.conn, 0), 2);

    struct Case {
        const char *text;
        int family;
    } families[] = {{"ipv4", 1}, {"ipv6", 2}, {"IPV4", 0}, {"any", 0}};
    for (const Case &k : families) {
        // 9 is a value the setter does not produce, so a 0 afterwards was really written. The
        // names are compared with case, which is why "IPV4" ends as 0 just like an unknown word.
        c->preferredFamily = 9;
        PQsetPreferredFamily(c.conn, k.text);
        EXPECT_EQ(c->preferredFamily, k.family) << k.text;
    }
}

// A memory stream brings its buffer pointer and size up to date only on a flush or a close.
// Reading them while the stream is still open therefore proves that the trace functions flushed
// it.
TEST(ConnectionObject, StartTraceFlushesTheStreamItReplaces) {
    Connection c;
    char *firstText = nullptr, *secondText = nullptr;
    size_t firstSize = 0, secondSize = 0;
    FILE *first = open_memstream(&firstText, &firstSize);
    FILE *second = open_memstream(&secondText, &secondSize);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    PQstartTrace(c.conn, first);
    EXPECT_EQ(c->traceStream, first);
    fputs("one", first);
    PQstartTrace(c.conn, second);  // the first stream is flushed before it is let go
    EXPECT_EQ(c->traceStream, second);
    EXPECT_EQ(std::string(firstText, firstSize), "one");

    fputs("two", second);
    // Stopping flushes too, so "two" can be read before the stream is closed, and then the
    // connection lets go of the stream.
    PQstopTrace(c.conn);
    EXPECT_EQ(c->traceStream, nullptr);
    EXPECT_EQ(std::string(secondText, secondSize), "two");
    PQstopTrace(c.conn);  // no stream: nothing to do

    // Tracing only borrows the streams, so the test closes them itself. The buffers may be freed
    // only after that, because an open stream still writes to them.
    fclose(first);
    fclose(second);
    free(firstText);
    free(secondText);
}

// The two kinds of setter treat NULL differently. For the notice handlers it is a query: the
// current handler is returned, and it stays with its argument. For the row callback it removes the
// callback.
TEST(ConnectionObject, ReplacingHandlersAndCallbacksReturnsThePreviousOne) {
    Connection c;
    int arg = 0;
    EXPECT_EQ(PQreplaceNoticeReceiver(c.conn, ignoreNotice, &arg), pqDefaultNoticeReceiver);
    EXPECT_EQ(PQreplaceNoticeReceiver(c.conn, nullptr, nullptr), ignoreNotice);
    EXPECT_EQ(c->noticeHandlers.receiver, ignoreNotice);
    EXPECT_EQ(c->noticeHandlers.receiverArg, &arg);

    EXPECT_EQ(PQreplaceNoticePrinter(c.conn, ignoreText, &arg), pqDefaultNoticePrinter);
    EXPECT_EQ(PQreplaceNoticePrinter(c.conn, nullptr, nullptr), ignoreText);
    EXPECT_EQ(c->noticeHandlers.printerArg, &arg);

    EXPECT_EQ(PQsetRowCallback(c.conn, ignoreRow, &arg), nullptr);
    EXPECT_EQ(c->rowCallbackArg, &arg);
    // Clearing the callback drops the argument as well, even though &arg is passed again, so no
    // pointer to the caller's data stays behind without a callback to use it.
    EXPECT_EQ(PQsetRowCallback(c.conn, nullptr, &arg), ignoreRow);
    EXPECT_EQ(c->rowCallback, nullptr);
    EXPECT_EQ(c->rowCallbackArg, nullptr);
}

// The words are "fatal", "authentication" and "failed", found in any order and in any mix of
// capitals, as the second row shows. Each of the rows expecting 0 lacks at least one of them.
TEST(ConnectionObject, AuthenticationFailureNeedsAllThreeWords) {
    Connection c;
    struct Case {
        const char *text;
        int failure;
    } cases[] = {
        {"FATAL:  password authentication failed for user \"u\"\n", 1},
        {"Failed: fAtAl AUTHENTICATION", 1},
        {"authentication failed\n", 0},
        {"FATAL: database \"x\" does not exist\n", 0},
        {"fatal authentication", 0},
        {"", 0},
    };
    for (const Case &k : cases) {
        // Each call must replace the previous text. If it appended, FATAL from the first row would
        // turn "authentication failed" into a match. The "%s" keeps the row's text from being read
        // as a format.
        textBufferFormat(&c->errorText, "%s", k.text);
        EXPECT_EQ(PQisAuthenticationFailure(c.conn), k.failure) << k.text;
    }
}

// Appends instead of assigning, so a message delivered twice would show up as doubled text. The
// argument must point to a std::string that outlives the handler.
void recordPrinted(void *arg, const char *text) { *static_cast<std::string *>(arg) += text; }

// The result is made without a connection, and the receiver gets a null argument, so the printer
// it calls can only come from the handlers stored in the result itself.
TEST(ConnectionObject, DefaultReceiverHandsTheTextToTheResultsPrinter) {
    PGqueryResult *res = pqNewResult(nullptr, PGRES_NONFATAL_ERROR);
    ASSERT_NE(res, nullptr);
    std::string printed;
    res->noticeHandlers.printer = recordPrinted;
    res->noticeHandlers.printerArg = &printed;
    pqDefaultNoticeReceiver(nullptr, res);
    EXPECT_EQ(printed, "");  // no error text: an empty text
    pqStoreResultError(res, "WARNING:  careful\n");
    pqDefaultNoticeReceiver(nullptr, res);
    EXPECT_EQ(printed, "WARNING:  careful\n");
    res->noticeHandlers.printer = nullptr;
    pqDefaultNoticeReceiver(nullptr, res);  // no printer: nothing happens
    PQfreeResult(res);

    // The default printer writes the text to stderr as given and adds no newline; a message has to
    // bring its own.
    testing::internal::CaptureStderr();
    pqDefaultNoticePrinter(nullptr, "NOTICE:  as it is");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "NOTICE:  as it is");
}

// Indexed by direction: slot 1 counts acquires and slot 0 counts releases.
int hookCalls[2];
void countingHook(int acquire) { ++hookCalls[acquire ? 1 : 0]; }

TEST(ConnectionObject, LockHookIsReplaceableAndNullRestoresTheDefault) {
    // The counters are global and keep their values when the tests are repeated in one process, so
    // they are cleared here.
    hookCalls[0] = hookCalls[1] = 0;
    EXPECT_EQ(globalLockHook, pqDefaultLockHook);
    EXPECT_EQ(PQsetLockHook(countingHook), pqDefaultLockHook);
    globalLockHook(1);
    globalLockHook(0);
    EXPECT_EQ(hookCalls[1], 1);
    EXPECT_EQ(hookCalls[0], 1);
    // The hook is shared by the whole process, so the counting hook has to be taken out again
    // before the test ends. Passing NULL does that and returns the hook that was in place.
    EXPECT_EQ(PQsetLockHook(nullptr), countingHook);
    EXPECT_EQ(globalLockHook, pqDefaultLockHook);

    // The default hook is one process-wide mutex: a second thread waits for the release.
    int shared = 0;
    // The lock is taken before the thread starts, so the thread can't write until the release
    // below. The order is then fixed: 1 is written here, the lock is released, the thread writes
    // 2. Without mutual exclusion the 1 could land last. The join makes it valid to read the
    // variable without the lock.
    globalLockHook(1);
    std::thread other([&] {
        globalLockHook(1);
        shared = 2;
        globalLockHook(0);
    });
    shared = 1;
    globalLockHook(0);
    other.join();
    EXPECT_EQ(shared, 2);
}

// A server that has not yet reported ready gets no terminate message. Reading to the end of the
// stream also shows that the socket was closed, as the read would not finish otherwise. The object
// itself outlives the close, so its fields can still be checked.
TEST(ConnectionClose, NeverReadyConnectionSendsNothing) {
    ConnectedPair pair;
    pair.conn->connState = CONN_AWAITING_READY;
    pqCloseConnection(pair.conn);
    EXPECT_EQ(pair.peerReadToEnd(), "");
    EXPECT_EQ(pair.conn->socketFd, -1);
    EXPECT_EQ(pair.conn->connState, CONN_FAILED);
}

// Sets session state that the close must reset next to options and texts it must keep, so both
// halves of the rule are checked on one object.
TEST(ConnectionClose, ReadyConnectionSendsTerminateAndKeepsOptions) {
    ConnectedPair pair;
    PGconn *conn = pair.conn;
    conn->connState = CONN_READY;
    conn->queryState = QUERY_BUSY;
    conn->nonBlocking = true;
    // False is the opposite of the default, so finding it false after the close shows that the
    // option was kept and not set back to its initial value.
    conn->tlsWanted = false;
    conn->databaseName.reset(strdup("db"));
    textBufferFormat(&conn->errorText, "kept\n");
    ASSERT_EQ(pqSaveParameterStatus(conn, "server_version", "v9.1.0"), 0);
    conn->currentResult.reset(pqNewResult(conn, PGRES_TUPLES_OK));
    // Equal offsets mean that there is no unread input, yet they are not zero, so the close has to
    // reset them for the check further down to pass.
    conn->input->messageStart = conn->input->cursor = conn->input->end = 3;

    pqCloseConnection(conn);
    // A terminate is the type byte 'X' and a four-byte length of 4, which counts itself and no
    // body. The expected text is built from a list because it contains zero bytes.
    EXPECT_EQ(pair.peerReadToEnd(), bytes({'X', 0, 0, 0, 4}));
    EXPECT_EQ(conn->socketFd, -1);
    EXPECT_EQ(conn->connState, CONN_FAILED);
    EXPECT_EQ(conn->queryState, QUERY_IDLE);
    EXPECT_FALSE(conn->nonBlocking);
    EXPECT_EQ(conn->currentResult.get(), nullptr);
    // Adds up the three input offsets and the count of unsent bytes, so one check covers them all;
    // anything left in one of them makes the sum nonzero.
    EXPECT_EQ(conn->input->end + conn->input->cursor + conn->input->messageStart + conn->sendPending, 0);
    EXPECT_STREQ(PQdatabaseName(conn), "db");
    EXPECT_STREQ(PQerrorText(conn), "kept\n");
    EXPECT_STREQ(PQserverParameter(conn, "server_version"), "v9.1.0");
    EXPECT_FALSE(conn->tlsWanted);
    // A second close finds no socket and sends nothing.
    pqCloseConnection(conn);
}

TEST(ConnectionClose, ServerThatStoppedReadingCannotHoldTheCloseUp) {
    ConnectedPair pair;
    PGconn *conn = pair.conn;
    // Fill the socket until it takes nothing more.
    std::string filler(65536, 'f');
    // MSG_DONTWAIT makes send fail instead of blocking once the buffers are full, which ends the
    // loop. The peer reads nothing here, so the terminate has no room either and the close has to
    // give up on it; a close that waited would hang the test.
    while (send(conn->socketFd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    conn->connState = CONN_READY;
    pqCloseConnection(conn);
    EXPECT_EQ(conn->socketFd, -1);
    // The terminate that could not go out must be dropped, or it would stay queued in front of
    // whatever the object sends next.
    EXPECT_EQ(conn->sendPending, 0);
}

TEST(ConnectionClose, FreeReleasesEverythingTheObjectOwns) {
    // Run under the sanitizers, a leak of any owned piece fails this test.
    ConnectedPair pair;
    PGconn *conn = pair.conn;
    OwnedText *strings[] = {&conn->hostName, &conn->hostNameCopy, &conn->hostAddress,
                            &conn->portText, &conn->socketPath, &conn->ttyName,
                            &conn->connectTimeoutText, &conn->serverOptions, &conn->userName,
                            &conn->clientOs, &conn->clientOsUser};
    for (OwnedText *field : strings) field->reset(strdup("value"));
    conn->password.reset(strdup("value"));
    PQsetClientType(conn, "type");
    PQsetClientLabel(conn, "label");
    PQsetRootCertFile(conn, "/root.crt");
    ASSERT_EQ(pqSaveParameterStatus(conn, "a", "1"), 0);
    ASSERT_EQ(pqSaveParameterStatus(conn, "b", "2"), 0);
    // One block holds the node and both of its strings: the channel starts right after the struct
    // and the payload four bytes later, within the 8 extra bytes. Freeing the node frees the
    // strings, which must not be freed on their own. calloc leaves both of them empty.
    auto *note = static_cast<Notification *>(calloc(1, sizeof(Notification) + 8));
    note->channel = reinterpret_cast<char *>(note + 1);
    note->payload = note->channel + 4;
    // The first pointer owns the list, while the last one only points at its final node, here the
    // same one. Releasing through both would free it twice.
    conn->notificationsFirst.reset(note);
    conn->notificationsLast = note;
    conn->currentResult.reset(pqNewResult(conn, PGRES_COMMAND_OK));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    // AI_NUMERICHOST keeps the name service out of it. The list comes from getaddrinfo, so the
    // object has to release it with freeaddrinfo and not with free.
    ASSERT_EQ(getaddrinfo("127.0.0.1", "5433", &hints, &conn->addressList), 0);
    // 100000 bytes are more than the initial 16384, so the input buffer has to grow, and it is the
    // grown one that must be released.
    ASSERT_EQ(pqReserveRecvSpace(100000, conn), 0);
    conn->gssInput.value = malloc(16);
    conn->gssInput.length = 16;
    pqFreeConnection(conn);
    // The object is gone, so the pair must forget it; otherwise its own cleanup would use the
    // freed pointer.
    pair.conn = nullptr;
    EXPECT_EQ(pair.peerReadToEnd(), "");  // the socket was closed, without a terminate
}

}  // namespace
