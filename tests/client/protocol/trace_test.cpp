// The exact trace lines of gets, puts and message boundaries, and the masking of password
// message bodies.
#include "protocol/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/protocol/connected_pair.h"
#include "io/socket_io.h"

namespace {

// A trace stream in memory.
struct TraceCapture {
    // Members are initialised in declaration order, so data and size must come before stream,
    // whose initialiser passes their addresses to open_memstream.
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    // Closing comes first because fclose may still write to the buffer and update data. The buffer
    // belongs to the caller and has to be freed afterwards.
    ~TraceCapture() {
        fclose(stream);
        free(data);
    }
    // The pointer and size are brought up to date by a flush or close, so reading them without
    // fflush could miss recent lines.
    std::string text() {
        fflush(stream);
        return std::string(data, size);
    }
};

// conn is taken from pair and must be declared after it. Tracing starts in SetUp, so a test's
// first message is already recorded.
struct Trace : ::testing::Test {
    ConnectedPair pair;
    PGconn *conn = pair.conn;
    TraceCapture trace;
    void SetUp() override { PQstartTrace(conn, trace.stream); }
};

// The traced length counts the type byte: 1 + 4 for the length word + 9 for "select 1" with its
// NUL + 1 + 3 + 2 + 4 + 8 = 32. The 64-bit put adds its 8 bytes to that sum but has no line of its
// own in the expected text.
TEST_F(Trace, PutsAndFramingWriteOneLineEach) {
    ASSERT_EQ(pqBeginMessage('Q', conn), 0);
    ASSERT_EQ(pqPutString("select 1", conn), 0);
    ASSERT_EQ(pqPutByte('x', conn), 0);
    ASSERT_EQ(pqPutBytes("abcdef", 3, conn), 0);
    ASSERT_EQ(pqPutInt(65535, 2, conn), 0);
    ASSERT_EQ(pqPutInt(-7, 4, conn), 0);
    ASSERT_EQ(pqPutInt64(5, conn), 0);
    pqEndMessage(conn);
    // Type 0 starts a message without a type byte, so the trace shows a blank for the type and a
    // length of 4, the length word alone.
    ASSERT_EQ(pqBeginMessage(0, conn), 0);
    pqEndMessage(conn);
    EXPECT_EQ(trace.text(),
              "To backend> Msg Q\n"
              "To backend> 'select 1'\n"
              "To backend> x\n"
              "To backend> abc\n"
              "To backend (2#)> 65535\n"
              "To backend (4#)> -7\n"
              "To backend> Msg complete, length 32\n"
              "To backend> Msg  \n"
              "To backend> Msg complete, length 4\n");
}

TEST_F(Trace, GetsWriteOneLineEachAndFailedGetsNone) {
    // After the name and "xyz" come FF FF, read as 65535 because two-byte integers are not
    // sign-extended, then four FF bytes, read as -1, then 00 00 00 01 00 00 00 00, which is 2^32 =
    // 4294967296.
    pair.peerSend(std::string("Tname\0", 6) + "xyz" +
                  bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0}));
    ASSERT_EQ(pqReceive(conn), 1);
    char c;
    char three[3];
    int32_t value;
    int64_t wide;
    TextBuffer text;
    textBufferInit(&text);
    ASSERT_EQ(pqGetByte(&c, conn), 0);
    ASSERT_EQ(pqGetString(&text, conn), 0);
    ASSERT_EQ(pqGetBytes(three, 3, conn), 0);
    ASSERT_EQ(pqGetInt(&value, 2, conn), 0);
    ASSERT_EQ(pqGetInt(&value, 4, conn), 0);
    ASSERT_EQ(pqGetInt64(&wide, conn), 0);
    // The input is used up by now, so these gets return -1 and must leave no trace line.
    EXPECT_EQ(pqGetInt(&value, 4, conn), -1);
    EXPECT_EQ(pqGetString(&text, conn), -1);
    EXPECT_EQ(pqGetByte(&c, conn), -1);
    EXPECT_EQ(trace.text(),
              "From backend> T\n"
              "From backend> \"name\"\n"
              "From backend (3)> xyz\n"
              "From backend (#2)> 65535\n"
              "From backend (#4)> -1\n"
              "From backend (#8)> 4294967296\n");
    textBufferRelease(&text);
}

TEST_F(Trace, PasswordMessageBodiesAreMaskedButSentInFull) {
    // sizeof counts the terminating NUL, so the whole-message send and pqPutString put the same
    // ten bytes on the wire. The wire length is 4 + 10 = 14, and the trace adds the type byte to
    // reach 15.
    const char secret[] = "s3cret-pw";
    struct Case {
        const char *name;
        char type;
        bool wholeMessage;
        const char *expectedBody;
    } cases[] = {
        {"password response", 'p', true, "To backend> ********\n"},
        {"new password", 'n', true, "To backend> ********\n"},
        {"password put as a string", 'p', false, "To backend> '********'\n"},
    };
    for (const Case &c : cases) {
        // The trace stream keeps growing over the cases; this offset cuts out the lines of the
        // current one.
        size_t start = trace.text().size();
        if (c.wholeMessage) {
            ASSERT_EQ(pqSendWholeMessage(conn, c.type, secret, sizeof secret), 0) << c.name;
        } else {
            ASSERT_EQ(pqBeginMessage(c.type, conn), 0);
            ASSERT_EQ(pqPutString(secret, conn), 0);
            pqEndMessage(conn);
            ASSERT_EQ(pqFlushOutput(conn), 0);
        }
        EXPECT_EQ(trace.text().substr(start), std::string("To backend> Msg ") + c.type + "\n" +
                                                  c.expectedBody +
                                                  "To backend> Msg complete, length 15\n")
            << c.name;
        // Masking concerns the trace alone: the peer must receive the real bytes, otherwise
        // authentication would break.
        EXPECT_EQ(pair.peerReadAvailable(),
                  std::string(1, c.type) + bytes({0, 0, 0, 14}) + std::string(secret, sizeof secret))
            << c.name;
    }
    // Every put into a password message is masked, integers and single bytes included.
    size_t start = trace.text().size();
    ASSERT_EQ(pqBeginMessage('p', conn), 0);
    // 4242 is 0x1092, which gives the bytes 00 00 10 92 expected at the peer. The integer is
    // masked with eight stars and the single byte with one.
    ASSERT_EQ(pqPutInt(4242, 4, conn), 0);
    ASSERT_EQ(pqPutByte('z', conn), 0);
    pqEndMessage(conn);
    ASSERT_EQ(pqFlushOutput(conn), 0);
    EXPECT_EQ(trace.text().substr(start),
              "To backend> Msg p\n"
              "To backend (4#)> ********\n"
              "To backend> *\n"
              "To backend> Msg complete, length 10\n");
    EXPECT_EQ(pair.peerReadAvailable(), bytes({'p', 0, 0, 0, 9, 0, 0, 0x10, 0x92, 'z'}));

    // The message after a password message is traced in full again.
    ASSERT_EQ(pqBeginMessage('Q', conn), 0);
    ASSERT_EQ(pqPutString("visible", conn), 0);
    pqEndMessage(conn);
    EXPECT_NE(trace.text().find("To backend> 'visible'\n"), std::string::npos);
    EXPECT_EQ(trace.text().find("s3cret"), std::string::npos);
}

TEST_F(Trace, StoppingDetachesTheStreamAndAFlushFlushesIt) {
    // A stream with a buffer of its own shows whether the trace was flushed.
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    // Takes over from the stream the fixture installed in SetUp.
    PQstartTrace(conn, stream);
    ASSERT_EQ(pqBeginMessage('S', conn), 0);
    pqEndMessage(conn);
    // The lines are still in the stdio buffer, so size has not moved. pqFlushOutput then has to
    // flush the trace stream too, which makes them visible.
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(pqFlushOutput(conn), 0);
    EXPECT_EQ(std::string(data, size), "To backend> Msg S\nTo backend> Msg complete, length 5\n");
    PQstopTrace(conn);
    EXPECT_EQ(conn->traceStream, nullptr);
    ASSERT_EQ(pqBeginMessage('S', conn), 0);
    pqEndMessage(conn);
    // PQstopTrace detaches the stream without closing it, so the test still owns it. Closing
    // before the comparison pushes out anything the second message might have written.
    fclose(stream);
    EXPECT_EQ(std::string(data, size), "To backend> Msg S\nTo backend> Msg complete, length 5\n");
    free(data);
}

}  // namespace
