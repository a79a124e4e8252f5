// Typed gets and puts, framing, early chunked sends and buffer growth. The gets read bytes fed
// straight into the input; what the puts frame is sent over a real socket pair.
#include "protocol/message_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/result.h"
#include "client/protocol/connected_pair.h"
#include "protocol/input_buffer.h"
#include "io/socket_io.h"

namespace {

// Collects the texts of the notices a connection raises.
void collectNotice(void *arg, const PGqueryResult *res) {
    // The text is copied into a std::string here, so the collected notices do not depend on the
    // result after the receiver returns.
    static_cast<std::vector<std::string> *>(arg)->push_back(PQgetResultErrorText(res));
}

// Members are initialized in declaration order, so pair has to stay above conn, which only borrows
// the connection that pair holds.
struct MessageBuffer : ::testing::Test {
    ConnectedPair pair;
    PGconn *conn = pair.conn;

    // Puts bytes into the input buffer as a receive would.
    void arrive(const std::string &data) {
        // A fatal assertion in a helper returns from the helper alone: the calling test is marked
        // failed but carries on.
        ASSERT_EQ(pqInputFeed(conn, data.data(), data.size()), 0);
    }

    // Flushes, then returns what the peer can read. The check is an EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    std::string flushed() {
        EXPECT_EQ(pqFlushOutput(conn), 0);
        return pair.peerReadAvailable();
    }
};

// Two bytes are widened without a sign, so FF FF gives 65535, while four bytes fill the whole
// int32_t and their top bit becomes the sign.
TEST_F(MessageBuffer, GetIntDeliversTwoByteUnsignedAndFourByteSigned) {
    struct Case {
        const char *name;
        std::string wire;
        uint64_t size;
        int32_t expected;
    } cases[] = {
        {"16-bit all ones is 65535", bytes({0xFF, 0xFF}), 2, 65535},
        {"16-bit one", bytes({0x00, 0x01}), 2, 1},
        {"16-bit high bit", bytes({0x80, 0x00}), 2, 32768},
        {"32-bit all ones is -1", bytes({0xFF, 0xFF, 0xFF, 0xFF}), 4, -1},
        {"32-bit smallest", bytes({0x80, 0x00, 0x00, 0x00}), 4, INT32_MIN},
        {"32-bit big-endian", bytes({0x01, 0x02, 0x03, 0x04}), 4, 0x01020304},
    };
    for (const Case &c : cases) {
        arrive(c.wire);
        int32_t value = 0;
        EXPECT_EQ(pqGetInt(&value, c.size, conn), 0) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
        EXPECT_EQ(pqInputUnread(conn->input), 0) << c.name;
        // Reading only moves the cursor; consuming gives the bytes up, so the next case starts
        // with its own.
        pqInputConsume(conn->input);
    }
}

TEST_F(MessageBuffer, GetInt64CombinesUnsignedWordsHighFirst) {
    // The first value has a low word with its top bit set: 1 * 2^32 + 2^31 = 6442450944. A low
    // word taken as signed would subtract 2^31 instead and give 2147483648.
    arrive(bytes({0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00}) +
           bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    int64_t value = 0;
    ASSERT_EQ(pqGetInt64(&value, conn), 0);
    EXPECT_EQ(value, (int64_t{1} << 32) + 0x80000000LL);
    ASSERT_EQ(pqGetInt64(&value, conn), 0);
    EXPECT_EQ(value, -2);
    // Both eight-byte values are used up, so a third get finds nothing and fails.
    EXPECT_EQ(pqGetInt64(&value, conn), -1);
}

TEST_F(MessageBuffer, IncompleteValuesFailWithoutMovingTheCursorOrSettingText) {
    // Half of an integer, a string without its NUL, fewer bytes than asked for.
    arrive(bytes({0x00}) + "ab");
    TextBuffer target;
    textBufferInit(&target);
    // Seeded so that a failing pqGetString that cleared or partly filled its target would show.
    ASSERT_EQ(textBufferAppend(&target, "untouched"), 0);
    int32_t value = 7;
    char out[8] = {};
    // Three bytes have arrived, so gets of four, five and eight bytes all come up short.
    EXPECT_EQ(pqGetInt(&value, 4, conn), -1);
    EXPECT_EQ(pqGetBytes(out, 5, conn), -1);
    int64_t wide = 0;
    EXPECT_EQ(pqGetInt64(&wide, conn), -1);
    // Steps over the zero byte. Read from offset 0, that byte would end an empty string and the
    // get would succeed; from offset 1 there is only "ab" with no NUL.
    pqInputAdvance(conn->input, 1);
    EXPECT_EQ(pqGetString(&target, conn), -1);
    EXPECT_STREQ(target.text, "untouched");
    EXPECT_EQ(conn->input->cursor, 1);
    EXPECT_EQ(value, 7);
    // Running out of input is reported by the return value alone, since the rest may still arrive.
    EXPECT_EQ(pair.error(), "");
    textBufferRelease(&target);
}

TEST_F(MessageBuffer, IntegerSplitAcrossTwoReadsParsesOnceTheRestArrives) {
    arrive(bytes({0x00, 0x00}));
    int32_t value = 0;
    // The failed get leaves both bytes unread, so the same call can be repeated from the same
    // place and sees 00 00 01 00, which is 256.
    EXPECT_EQ(pqGetInt(&value, 4, conn), -1);
    EXPECT_EQ(conn->input->cursor, 0);
    arrive(bytes({0x01, 0x00}));
    EXPECT_EQ(pqGetInt(&value, 4, conn), 0);
    EXPECT_EQ(value, 256);
}

TEST_F(MessageBuffer, GetStringAndGetBytesConsumeExactly) {
    // Explicit lengths keep the embedded NULs, which would otherwise end each literal early. The
    // pieces are a string, an empty string, three raw bytes and a single byte.
    arrive(std::string("name\0", 5) + std::string("\0", 1) + std::string("x\0y", 3) + "Z");
    TextBuffer text;
    textBufferInit(&text);
    ASSERT_EQ(pqGetString(&text, conn), 0);
    EXPECT_STREQ(text.text, "name");
    EXPECT_EQ(conn->input->cursor, 5);
    // A lone NUL is a complete empty string, not missing input, and it replaces the earlier "name"
    // in the target.
    ASSERT_EQ(pqGetString(&text, conn), 0);
    EXPECT_STREQ(text.text, "");
    char three[3];
    ASSERT_EQ(pqGetBytes(three, 3, conn), 0);
    EXPECT_EQ(std::string(three, 3), std::string("x\0y", 3));
    char c = 0;
    ASSERT_EQ(pqGetByte(&c, conn), 0);
    EXPECT_EQ(c, 'Z');
    EXPECT_EQ(pqGetByte(&c, conn), -1);
    textBufferRelease(&text);
}

TEST_F(MessageBuffer, UnsupportedIntegerSizesRaiseANoticeAndTouchNothing) {
    std::vector<std::string> notices;
    PQreplaceNoticeReceiver(conn, collectNotice, &notices);
    // Eight bytes are present, so the get of size 8 is refused for its size and not for lack of
    // input.
    arrive(bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    int32_t value = 99;
    EXPECT_EQ(pqGetInt(&value, 8, conn), -1);
    EXPECT_EQ(conn->input->cursor, 0);
    EXPECT_EQ(value, 99);
    ASSERT_EQ(pqBeginMessage('Q', conn), 0);
    // Taken after the message is begun, so a refused put that still reserved or wrote bytes would
    // move it.
    int end = conn->sendMessageEnd;
    EXPECT_EQ(pqPutInt(1, 3, conn), -1);
    EXPECT_EQ(conn->sendMessageEnd, end);
    EXPECT_EQ(notices, (std::vector<std::string>{"integer of size 8 not supported by pqGetInt\n",
                                                 "integer of size 3 not supported by pqPutInt\n"}));
    EXPECT_EQ(pair.error(), "");
}

TEST_F(MessageBuffer, FramedMessagesCarryTypeByteAndLengthOfLengthWordAndBody) {
    struct Case {
        const char *name;
        char type;
        // Lambdas without captures convert to this plain function pointer; each one adds only the
        // body between begin and end.
        void (*build)(PGconn *);
        std::string wire;
    } cases[] = {
        {"sync is five bytes", 'S', [](PGconn *) {}, bytes({'S', 0, 0, 0, 4})},
        {"untyped message has only length and body", 0,
         [](PGconn *c) { ASSERT_EQ(pqPutInt(196608, 4, c), 0); }, bytes({0, 0, 0, 8, 0, 3, 0, 0})},
        {"query string with its NUL", 'Q', [](PGconn *c) { ASSERT_EQ(pqPutString("select 1", c), 0); },
         std::string("Q\0\0\0\x0dselect 1\0", 14)},
        {"16-bit put keeps the low bits", 'B', [](PGconn *c) { ASSERT_EQ(pqPutInt(0x12345, 2, c), 0); },
         bytes({'B', 0, 0, 0, 6, 0x23, 0x45})},
        {"64-bit put high word first", 'I',
         [](PGconn *c) { ASSERT_EQ(pqPutInt64(-2, c), 0); },
         bytes({'I', 0, 0, 0, 12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {"bytes and a byte", 'd',
         [](PGconn *c) {
             ASSERT_EQ(pqPutBytes("a\0b", 3, c), 0);
             ASSERT_EQ(pqPutByte('!', c), 0);
         },
         std::string("d\0\0\0\x08" "a\0b!", 9)},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(pqBeginMessage(c.type, conn), 0) << c.name;
        c.build(conn);
        pqEndMessage(conn);
        // The length word counts itself but not the type byte: "select 1" with its NUL is 9 bytes,
        // plus 4 gives 13 (0x0d), and 14 bytes go out.
        EXPECT_EQ(flushed(), c.wire) << c.name;
        EXPECT_EQ(conn->sendPending, 0) << c.name;
    }
}

TEST_F(MessageBuffer, MessagesQueueInOrderUntilTheFlush) {
    ASSERT_EQ(pqBeginMessage('P', conn), 0);
    ASSERT_EQ(pqPutString("s", conn), 0);
    pqEndMessage(conn);
    ASSERT_EQ(pqBeginMessage('S', conn), 0);
    pqEndMessage(conn);
    // 'P' takes 1 + 4 + 2 = 7 bytes and 'S' takes 1 + 4 = 5.
    EXPECT_EQ(conn->sendPending, 12);
    EXPECT_EQ(pair.peerReadAvailable(), "");
    EXPECT_EQ(flushed(), std::string("P\0\0\0\x06s\0S\0\0\0\x04", 12));
}

// Completing a message never sends, however much output is pending: the layers that wait
// decide when it goes out.
TEST_F(MessageBuffer, CompletedMessagesStayPendingWhateverTheirSize) {
    // The five bytes taken off are the type byte and length word, so each message is 20000 bytes
    // and its length word is 19999, or 0x4E1F.
    std::string body(20000 - 5, 'x');
    ASSERT_EQ(pqBeginMessage('d', conn), 0);
    ASSERT_EQ(pqPutBytes(body.data(), body.size(), conn), 0);
    pqEndMessage(conn);
    ASSERT_EQ(pqPutMessage('d', body.data(), body.size(), conn), 0);
    EXPECT_EQ(conn->sendPending, 40000);
    EXPECT_EQ(pair.peerReadAvailable(), "");
    std::string sent = flushed();
    ASSERT_EQ(sent.size(), 40000u);
    EXPECT_EQ(sent.substr(0, 5), bytes({'d', 0, 0, 0x4E, 0x1F}));
    EXPECT_EQ(sent.substr(20000, 5), bytes({'d', 0, 0, 0x4E, 0x1F}));
}

// pqPutMessage is begin, put and end in one append: the same bytes and pending output, after
// any output already pending.
TEST_F(MessageBuffer, AWholeMessageAtOnceMatchesBeginPutAndEnd) {
    std::string body(19995, '\0');
    // The pattern repeats every 23 bytes, which does not divide 8192, so a block copied to the
    // wrong 8192-byte offset would not match.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    // With the five header bytes, 8187 makes a message of exactly 8192 bytes and 8192 one that
    // goes past it; 0 is a message with no body.
    const size_t sizes[] = {0, 3, 8187, 8192, 19995};
    ConnectedPair reference;
    for (size_t size : sizes) {
        for (int round = 0; round < 2; ++round) {  // the second round starts with output pending
            ASSERT_EQ(pqPutMessage('d', body.data(), size, conn), 0) << size;
            ASSERT_EQ(pqBeginMessage('d', reference.conn), 0);
            ASSERT_EQ(pqPutBytes(body.data(), size, reference.conn), 0);
            pqEndMessage(reference.conn);
            EXPECT_EQ(conn->sendPending, reference.conn->sendPending) << size;
            // With no message open, the end of the message being built coincides with the end of
            // the pending output.
            EXPECT_EQ(conn->sendMessageEnd, conn->sendPending) << size;
            EXPECT_EQ(std::string(conn->sendBuffer, static_cast<size_t>(conn->sendPending)),
                      std::string(reference.conn->sendBuffer,
                                  static_cast<size_t>(reference.conn->sendPending)))
                << size;
        }
        // Both sides are emptied here, so the next size starts again with nothing pending.
        ASSERT_EQ(pqFlushOutput(reference.conn), 0);
        EXPECT_EQ(flushed(), reference.peerReadAvailable()) << size;
    }
}

TEST_F(MessageBuffer, BuffersGrowByDoublingAndKeepTheirContents) {
    struct Case {
        const char *name;
        int (*reserve)(int32_t, PGconn *);
        // The accessors return references and are called afresh for each check, because growing
        // may move the buffer and leave a saved pointer stale.
        char *&(*buffer)(PGconn *);
        int &(*capacity)(PGconn *);
    } cases[] = {
        {"output", pqReserveSendSpace, [](PGconn *c) -> char *& { return c->sendBuffer; },
         [](PGconn *c) -> int & { return c->sendCapacity; }},
        {"input", pqReserveRecvSpace, [](PGconn *c) -> char *& { return c->input->data; },
         [](PGconn *c) -> int & { return c->input->capacity; }},
    };
    for (const Case &c : cases) {
        // Marks the last byte of the initial 16384, which has to survive each reallocation.
        c.buffer(conn)[16383] = 'k';
        // A request equal to the capacity does not grow the buffer; one byte more doubles it.
        EXPECT_EQ(c.reserve(16384, conn), 0) << c.name;
        EXPECT_EQ(c.capacity(conn), 16384) << c.name;
        EXPECT_EQ(c.reserve(16385, conn), 0) << c.name;
        EXPECT_EQ(c.capacity(conn), 32768) << c.name;
        // 32768 doubles to 65536, still too small, and then to 131072.
        EXPECT_EQ(c.reserve(100000, conn), 0) << c.name;
        EXPECT_EQ(c.capacity(conn), 131072) << c.name;
        EXPECT_EQ(c.buffer(conn)[16383], 'k') << c.name;
    }
}

TEST_F(MessageBuffer, SizesPastTheIntegerRangeFailWithTheirTextAndLeaveTheBuffer) {
    // Doubling and 8192-byte steps both overflow before INT_MAX is reached.
    char *before = conn->sendBuffer;
    // From 16384, doubling reaches 2^30 and the next step, 2^31, no longer fits an int. The last
    // multiple of 8192 that fits is 2147475456, still below INT_MAX.
    EXPECT_EQ(pqReserveSendSpace(INT_MAX, conn), -1);
    EXPECT_EQ(pair.error(), "cannot allocate memory for output buffer\n");
    EXPECT_EQ(conn->sendBuffer, before);
    EXPECT_EQ(conn->sendCapacity, 16384);
    EXPECT_EQ(pqReserveRecvSpace(INT_MAX, conn), -1);
    EXPECT_EQ(pair.error(), "cannot allocate memory for input buffer\n");
    EXPECT_EQ(conn->input->capacity, 16384);

    // A count that would carry the message past the integer range is refused, not wrapped.
    ASSERT_EQ(pqBeginMessage('d', conn), 0);
    int end = conn->sendMessageEnd;
    // Cleared so that the text checked below can only come from the two puts.
    textBufferReset(&conn->errorText);
    // Added to a message end of 5 in 64 bits, this count would wrap round to 2 and seem to fit.
    // INT_MAX on the next line fits an int by itself but not on top of the header. Both must be
    // refused before any copying, as the source is only a short literal.
    EXPECT_EQ(pqPutBytes("x", UINT64_MAX - 2, conn), -1);
    EXPECT_EQ(pqPutBytes("x", uint64_t{INT_MAX}, conn), -1);
    EXPECT_EQ(pair.error(), "cannot allocate memory for output buffer\n");
    EXPECT_EQ(conn->sendMessageEnd, end);
}

}  // namespace
