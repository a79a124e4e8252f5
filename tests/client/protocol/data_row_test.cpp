// Data rows: values and NULLs, batches that end at the exact row by count and by bytes, the
// row callback with its per-thread storage, and parsing with the trace on.
#include "protocol/dispatch.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/protocol/fed_connection.h"
#include "client/protocol/wire_encoder.h"

using wire::Body;
using wire::message;

namespace {

// Fixture for a connection that waits for an answer. conn copies a pointer held by fed, so fed
// must stay declared first: members are initialized in declaration order.
struct DataRowTest : ::testing::Test {
    FedConnection fed;
    PGconn *conn = fed.conn;

    void SetUp() override
    {
        // Writing the state fields directly puts the connection in the middle of a simple query,
        // so row messages are accepted with no startup exchange and no query sent.
        conn->connState = CONN_READY;
        conn->queryState = QUERY_BUSY;
        conn->pendingQueryKind = KIND_SIMPLE;
        conn->protocolVersion = 0x30006;
    }

    // Feeds the bytes, then dispatches once.
    void dispatch(const std::string &bytes)
    {
        fed.feed(bytes);
        pqDispatchMessages(conn);
    }

    char nextType() const { return fed.nextType(); }
};

std::string rows(int count, const std::string &value)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += wire::dataRow({value});
    return s;
}

TEST_F(DataRowTest, NullAndNegativeLengths)
{
    std::vector<wire::Column> cols = wire::textColumns({"a", "b", "c"});
    // The body is written field by field so that a length word can be -5 with no value bytes
    // behind it. Its three fields must match the three described columns.
    dispatch(wire::rowDescription(0x30006, cols) +
             message('D', Body().i16(3).i32(-1).i32(-5).i32(2).raw("ok")));
    const PGqueryResult *res = conn->currentResult.get();
    ASSERT_EQ(res->rowCount, 1);
    const FieldValue *row = res->rows[0];
    EXPECT_EQ(row[0].length, -1);
    // Compares addresses, not text: a NULL points at the result's emptyValue, so the length of -1
    // marks it and not a null pointer.
    EXPECT_EQ(row[0].data, res->emptyValue);
    EXPECT_EQ(PQvalueIsNull(res, 0, 0), 1);
    EXPECT_EQ(row[1].length, 0);  // any other negative length is an empty value
    EXPECT_STREQ(row[1].data, "");
    EXPECT_EQ(PQvalueIsNull(res, 0, 1), 0);
    EXPECT_EQ(row[2].length, 2);
    EXPECT_STREQ(row[2].data, "ok");
}

TEST_F(DataRowTest, ValuesOfEveryShortLengthArriveWhole)
{
    // Lengths 0 to 40 cover every copy width; neighbours in the row must stay untouched.
    std::vector<std::string> values;
    for (int n = 0; n <= 40; ++n) {
        std::string v;
        // The first letter moves with the length, so neighbours differ: length 2 gives "CD",
        // length 3 gives "DEF". A copy that ran into the next value would show.
        for (int i = 0; i < n; ++i)
            v.push_back(static_cast<char>('A' + (n + i) % 26));
        values.push_back(v);
    }
    std::string stream = wire::rowDescription(0x30006, wire::textColumns({"a", "b", "c"}));
    // Row k holds the values of length k, k + 1 and k + 2, so 41 values give 39 rows and the last
    // has lengths 38, 39 and 40. Lengths 2 to 38 pass through all three columns.
    for (size_t k = 0; k + 2 < values.size(); ++k)
        stream += wire::dataRow({values[k].c_str(), values[k + 1].c_str(), values[k + 2].c_str()});
    dispatch(stream);
    const PGqueryResult *res = conn->currentResult.get();
    ASSERT_EQ(res->rowCount, static_cast<int>(values.size()) - 2);
    for (int r = 0; r < res->rowCount; ++r) {
        for (int c = 0; c < 3; ++c) {
            const FieldValue &v = res->rows[r][c];
            const std::string &expected = values[static_cast<size_t>(r + c)];
            EXPECT_EQ(v.length, static_cast<int>(expected.size())) << r << "," << c;
            EXPECT_EQ(std::string(v.data, static_cast<size_t>(v.length)), expected) << r << "," << c;
            // The terminating NUL lies just past length and is not counted in it, so a text value
            // can also be read as a C string.
            EXPECT_EQ(v.data[v.length], '\0') << r << "," << c;
        }
    }
}

// A row whose length word is shorter than its fields, with nothing behind it: the row is
// reported and skipped at once (the server may send nothing more), and no pending row is left
// whose storage a later row could reuse at the wrong size.
TEST(DataRowShort, RowShorterThanItsFieldsIsSkippedAtOnce)
{
    const std::string fields =
        Body().i16(3).i32(2).raw("ab").i32(3).raw("xyz").i32(4).raw("1234").bytes;
    struct Case {
        const char *name;
        // Counts the body alone; the length word also counts its own 4 bytes, hence the + 4 below.
        // The first case keeps 8 bytes and claims 12. The second keeps 12, ending right behind the
        // second length word, and claims 16.
        size_t declaredBody;  // bytes the length word claims
    } cases[] = {
        {"cut before the second length", 2 + 4 + 2},
        {"cut inside the second value", 2 + 4 + 2 + 4},
    };
    for (const Case &c : cases) {
        FedConnection fed;
        PGconn *conn = fed.conn;
        conn->queryState = QUERY_BUSY;
        conn->pendingQueryKind = KIND_SIMPLE;
        conn->protocolVersion = 0x30006;
        // The bytes sent are cut to the claimed length, so by its framing the message is complete
        // and more input could not help it.
        std::string head = wire::rowDescription(0x30006, wire::textColumns({"a", "b", "c"})) +
                           wire::messageWithLength('D', static_cast<int>(c.declaredBody + 4),
                                                   fields.substr(0, c.declaredBody));
        fed.feed(head);
        pqDispatchMessages(conn);
        const PGqueryResult *res = conn->currentResult.get();
        ASSERT_NE(res, nullptr) << c.name;
        EXPECT_EQ(conn->pendingRow, nullptr) << c.name;
        // The state is ready although no command completion came; a query left busy would keep its
        // caller waiting for input.
        EXPECT_EQ(conn->queryState, QUERY_READY) << c.name;
        EXPECT_TRUE(fed.allConsumed()) << c.name;
        EXPECT_EQ(res->status, PGRES_FATAL_ERROR) << c.name;
        EXPECT_STREQ(res->errorText,
                     "message contents do not agree with length in message type \"D\"\n")
            << c.name;
    }
}

// A length word is only the server's claim: a short row that claims a value of nearly 2 GB
// must not make the client allocate it. The address space is capped below the claim, so an
// allocation attempt would show as an out-of-memory error instead of the length mismatch.
TEST(DataRowShort, ClaimedLengthIsNotAllocatedBeforeItsBytesArrive)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than the cap allows";
#else
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    // Runs the same row with and without a trace, since a claimed length must be checked against
    // the message in both cases.
    for (bool traced : {false, true}) {
        FedConnection fed;
        PGconn *conn = fed.conn;
        conn->queryState = QUERY_BUSY;
        conn->pendingQueryKind = KIND_SIMPLE;
        conn->protocolVersion = 0x30006;
        FILE *trace = traced ? tmpfile() : nullptr;
        if (trace != nullptr)
            PQstartTrace(conn, trace);
        fed.feed(wire::rowDescription(0x30006, wire::textColumns({"a"})) +
                 message('D', Body().i16(1).i32(0x7ffffff0).raw("ab")));
        rlimit capped = saved;
        // 1024 << 20 is 1073741824, about half the claim. The hard limit stays as saved, so the
        // process may raise the soft one again without special rights.
        capped.rlim_cur = 1024u << 20;  // far above this process, far below the claim
        ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
        pqDispatchMessages(conn);
        // The cap holds for the whole process, so it is lifted right after the call, before the
        // checks and later tests need memory.
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        const PGqueryResult *res = conn->currentResult.get();
        ASSERT_NE(res, nullptr) << traced;
        EXPECT_EQ(res->status, PGRES_FATAL_ERROR) << traced;
        EXPECT_STREQ(res->errorText,
                     "message contents do not agree with length in message type \"D\"\n")
            << traced;
        if (trace != nullptr) {
            PQstopTrace(conn);
            fclose(trace);
        }
    }
#endif
}

TEST_F(DataRowTest, BinaryValuesAreAligned)
{
    std::vector<wire::Column> cols = wire::textColumns({"t", "b"});
    // A text column in front of a binary one makes padding necessary: behind an aligned value
    // array, "abc" and its NUL take 4 bytes, so the binary value has to move on by 4 to reach a
    // multiple of 8.
    cols[1].format = 1;
    dispatch(wire::rowDescription(0x30006, cols) + wire::dataRow({"abc", "\x01\x02\x03"}) +
             wire::dataRow({"x", "y"}));
    const PGqueryResult *res = conn->currentResult.get();
    ASSERT_EQ(res->rowCount, 2);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(res->rows[r]) % 8, 0u) << r;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(res->rows[r][1].data) % 8, 0u) << r;
    }
    EXPECT_EQ(std::string(res->rows[0][1].data, 3), "\x01\x02\x03");
    EXPECT_EQ(res->allBinary, 0);
}

TEST_F(DataRowTest, RowCountBatchEndsAtTheLimitAndStopsBeforeTheNextRow)
{
    conn->bufferingMode = BUFFER_BY_ROW_COUNT;
    conn->resultRowLimit = 100;
    // All 150 rows and the completion are there at once, so stopping at 100 is due to the limit
    // and not to a lack of input.
    dispatch(wire::rowDescription(0x30006, wire::textColumns({"n"})) + rows(150, "v") +
             wire::commandComplete("SELECT 150"));
    PGqueryResult *res = conn->currentResult.get();
    EXPECT_EQ(res->rowCount, 100);
    EXPECT_EQ(res->status, PGRES_PARTIAL_RESULT);
    EXPECT_EQ(conn->queryState, QUERY_READY);
    EXPECT_TRUE(conn->partialResultPending);
    // 50 rows and the completion stay unread until the caller has taken this batch.
    EXPECT_EQ(nextType(), 'D');
    EXPECT_EQ(res->rowSlots, 128);
}

TEST_F(DataRowTest, RowSlotsDoubleAfter128Rows)
{
    dispatch(wire::rowDescription(0x30006, wire::textColumns({"n"})) + rows(1, "v"));
    EXPECT_EQ(conn->currentResult->rowSlots, 128);
    // Adds to the same result: 1 + 128 = 129 rows, one more than the first 128 slots can hold.
    dispatch(rows(128, "v"));
    EXPECT_EQ(conn->currentResult->rowCount, 129);
    EXPECT_EQ(conn->currentResult->rowSlots, 256);
    EXPECT_EQ(conn->currentResult->status, PGRES_TUPLES_OK);  // limit -1 never fills
}

// The block allocator as the result object describes it, to find the row at which the
// bytes obtained reach the limit.
struct BlockModel {
    uint64_t bytes = 0;
    int used = 0, free = 0;
    void take(int n, bool aligned)
    {
        // Padding comes before the size check and may push free below zero; the check then fails
        // and a new block is taken. That one needs no padding, as its data starts at offset 8.
        if (aligned && used % 8 != 0) {
            int pad = 8 - used % 8;
            used += pad;
            free -= pad;
        }
        if (free >= n) {
            used += n;
            free -= n;
            return;
        }
        // What was left of the old block is given up. n must be at most 65528; the requests here
        // are 2, 16 and 1001 bytes.
        bytes += 65536;
        used = 8 + n;
        free = 65528 - n;
    }
};

TEST_F(DataRowTest, ByteBatchEndsAtTheFirstRowThatReachesTheLimit)
{
    conn->bufferingMode = BUFFER_BY_BYTE_SIZE;
    conn->bufferByteLimit = 131072;
    const std::string value(1000, 'x');
    BlockModel model;
    model.take(2, false);  // the column name "v"
    int expectedRows = 0;
    // Runs until a third block is counted, 3 * 65536 = 196608; two blocks come to exactly 131072.
    // A row takes 16 + 1001 bytes and, with padding, starts 1024 after the one before it in the
    // block. Rows 64 and 128 open the second and third block, so expectedRows ends at 128.
    while (model.bytes < 196608) {
        model.take(16, true);                                   // the row's value array
        model.take(static_cast<int>(value.size()) + 1, false);  // the text value and its NUL
        ++expectedRows;
    }
    dispatch(wire::rowDescription(0x30006, wire::textColumns({"v"})) + rows(400, value));
    PGqueryResult *res = conn->currentResult.get();
    EXPECT_EQ(res->rowCount, expectedRows);
    EXPECT_EQ(res->bytesAllocated, 196608u);
    EXPECT_EQ(res->status, PGRES_PARTIAL_RESULT);
    EXPECT_EQ(conn->queryState, QUERY_READY);
    EXPECT_EQ(nextType(), 'D');
}

TEST_F(DataRowTest, ByteBatchesNeedAPositiveLimit)
{
    conn->bufferingMode = BUFFER_BY_BYTE_SIZE;
    // A limit of 0 means no limit, not a batch that is full at once: 400 rows with 400000 bytes of
    // values stay in one result.
    conn->bufferByteLimit = 0;
    dispatch(wire::rowDescription(0x30006, wire::textColumns({"v"})) +
             rows(400, std::string(1000, 'x')));
    EXPECT_EQ(conn->currentResult->rowCount, 400);
    EXPECT_EQ(conn->currentResult->status, PGRES_TUPLES_OK);
    EXPECT_FALSE(conn->partialResultPending);
}

// Holds what the callback saw. The storage behind the pointers is reused for the next row, so
// tests may compare the addresses but not read through them.
struct Collected {
    std::vector<std::string> rows;
    std::vector<const char *> firstPointers;
};

void collectRow(void *arg, const RowValue *values, int count)
{
    auto *c = static_cast<Collected *>(arg);
    std::string s;
    // A negative length must be recognized before it is used as a string size. A row of "1" and a
    // NULL becomes "1|NULL".
    for (int i = 0; i < count; ++i)
        s += std::string(i ? "|" : "") +
             (values[i].length < 0 ? "NULL" : std::string(values[i].data, values[i].length));
    c->rows.push_back(s);
    c->firstPointers.push_back(values[0].data);
}

int setCount(const PGconn *conn)
{
    int n = 0;
    for (const RowBlockSet *s = conn->rowBlocks; s != nullptr; s = s->next)
        ++n;
    return n;
}

TEST_F(DataRowTest, RowCallbackGetsEveryRowAndStorageIsReused)
{
    Collected got;
    PQsetRowCallback(conn, collectRow, &got);
    // 3000 bytes do not fit into a row block, so this value needs a large chunk, which must be
    // gone once the row is done.
    const std::string big(3000, 'B');
    std::string stream = wire::rowDescription(0x30006, wire::textColumns({"a", "b"})) +
                         wire::dataRow({"1", nullptr}) + wire::dataRow({"2", big}) +
                         wire::dataRow({"3", "c"}) + wire::commandComplete("SELECT 3");
    // Byte by byte, so that rows are cut anywhere and parsed again.
    for (char byte : stream) {
        fed.feed(std::string(1, byte));
        pqDispatchMessages(conn);
    }
    // A row cut by the feeding is looked at many times as its bytes arrive, yet the callback must
    // run once for it, with whole values.
    EXPECT_EQ(got.rows, (std::vector<std::string>{"1|NULL", "2|" + big, "3|c"}));
    ASSERT_EQ(conn->queryState, QUERY_READY);
    EXPECT_EQ(conn->currentResult->rowCount, 0);
    EXPECT_EQ(conn->currentResult->status, PGRES_TUPLES_OK);
    // One set served all the dispatch calls, because it was released after use and found again.
    EXPECT_EQ(setCount(conn), 1);
    EXPECT_FALSE(conn->rowBlocks->inUse);
    EXPECT_EQ(conn->rowBlocks->largeChunks, nullptr);
    // Each row starts again at the front of the block chain.
    EXPECT_EQ(got.firstPointers[0], got.firstPointers[1]);
    EXPECT_EQ(got.firstPointers[1], got.firstPointers[2]);
}

struct Pieces {
    std::vector<std::string> values;
    std::vector<const char *> pointers;
};

// Uses lengths without a test for NULL, so rows sent to it must have none: -1 would turn into a
// huge size.
void collectPieces(void *arg, const RowValue *values, int count)
{
    auto *p = static_cast<Pieces *>(arg);
    for (int i = 0; i < count; ++i) {
        p->values.emplace_back(values[i].data, static_cast<size_t>(values[i].length));
        p->pointers.push_back(values[i].data);
    }
}

TEST_F(DataRowTest, RowCallbackPacksSmallValuesIntoBlocks)
{
    Pieces got;
    PQsetRowCallback(conn, collectPieces, &got);
    // Small values share blocks; 300-byte ones spill over into further blocks; one value
    // larger than a block gets a chunk of its own between them.
    const std::vector<std::string> small{"1", "22", "333", "4444", "55555", ""};
    const std::string mid(300, 'm'), huge(1500, 'h');
    // Four values of 300 bytes make 1200, more than one block of 1024, and 1500 does not fit into
    // a block at all. The row thus goes from a block to a chunk and back.
    const std::vector<std::string> spill{mid, mid, huge, mid, mid, "x"};
    auto row = [](const std::vector<std::string> &v) {
        return wire::dataRow(std::vector<wire::Value>(v.begin(), v.end()));
    };
    dispatch(wire::rowDescription(0x30006, wire::textColumns({"a", "b", "c", "d", "e", "f"})) +
             row(small) + row(spill) + wire::commandComplete("SELECT 2"));
    std::vector<std::string> want = small;
    want.insert(want.end(), spill.begin(), spill.end());
    EXPECT_EQ(got.values, want);
    // Text is aligned here too, whereas the block model above packs text into a stored result
    // without padding.
    for (const char *p : got.pointers)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // The first row lies within one block.
    EXPECT_LT(got.pointers[5] - got.pointers[0], static_cast<ptrdiff_t>(kRowBlockSize));
    EXPECT_FALSE(conn->rowBlocks->inUse);
    EXPECT_EQ(conn->rowBlocks->largeChunks, nullptr);
}

TEST_F(DataRowTest, RowCallbackOnAnotherThreadGetsItsOwnStorage)
{
    Collected got;
    PQsetRowCallback(conn, collectRow, &got);
    dispatch(wire::rowDescription(0x30006, wire::textColumns({"a"})) + wire::dataRow({"1"}));
    EXPECT_EQ(setCount(conn), 1);
    // The first set is free at this moment, and yet the other thread must get its own. Joining
    // before the next dispatch keeps the two threads from using the connection at the same time.
    std::thread other([&] { dispatch(wire::dataRow({"2"})); });
    other.join();
    EXPECT_EQ(setCount(conn), 2);
    // Back on the first thread, its earlier set is found again, so the count stays at 2.
    dispatch(wire::dataRow({"3"}));
    EXPECT_EQ(setCount(conn), 2);
    EXPECT_EQ(got.rows, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(RowBlocks, SmallRequestsTakeWholeBlocksAndAreReusedPerRow)
{
    PGconn *conn = pqNewConnection();
    ASSERT_NE(conn, nullptr);
    RowBlockSet *set = pqAcquireRowBlocks(conn);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->inUse);
    void *a = pqRowBlockAlloc(set, 16, true);
    // 1024 is the largest size that still fits a block. The first request used 16 bytes, but this
    // one moves to the next block: the function does not pack requests together.
    void *b = pqRowBlockAlloc(set, 1024, true);
    EXPECT_EQ(a, set->firstBlock->data);
    EXPECT_EQ(b, set->firstBlock->next->data);
    EXPECT_EQ(set->currentBlock, set->firstBlock->next);
    void *large = pqRowBlockAlloc(set, 1025, true);
    // An unaligned request gets a chunk of its own even at 10 bytes. Chunks are linked newest
    // first, so it stands before the one of 1025.
    void *unaligned = pqRowBlockAlloc(set, 10, false);
    ASSERT_NE(set->largeChunks, nullptr);
    EXPECT_EQ(set->largeChunks->data, unaligned);
    EXPECT_EQ(set->largeChunks->size, 10u);
    EXPECT_EQ(set->largeChunks->next->data, large);
    EXPECT_EQ(set->largeChunks->next->size, 1025u);
    pqReleaseRowBlocks(set);
    EXPECT_FALSE(set->inUse);
    EXPECT_EQ(set->largeChunks, nullptr);

    RowBlockSet *again = pqAcquireRowBlocks(conn);
    EXPECT_EQ(again, set);
    // With no current block the next request starts at the front of the chain, so the blocks of a
    // and b are handed out again in the same order.
    EXPECT_EQ(again->currentBlock, nullptr);
    EXPECT_EQ(pqRowBlockAlloc(again, 8, true), a);
    EXPECT_EQ(pqRowBlockAlloc(again, 8, true), b);
    EXPECT_NE(pqRowBlockAlloc(again, 8, true), nullptr);  // the chain grows by one block
    EXPECT_NE(again->currentBlock->next, again->firstBlock);
    // A second acquisition while the first is in use gets a set of its own.
    RowBlockSet *second = pqAcquireRowBlocks(conn);
    EXPECT_NE(second, again);
    // A new set goes to the head of the connection's list.
    EXPECT_EQ(conn->rowBlocks, second);
    pqReleaseRowBlocks(second);
    pqReleaseRowBlocks(again);
    pqFreeConnection(conn);  // frees every set through pqFreeRowBlocks
}

TEST_F(DataRowTest, TracedParsingGivesTheSameRows)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *trace = open_memstream(&text, &size);
    ASSERT_NE(trace, nullptr);
    PQstartTrace(conn, trace);
    dispatch(wire::rowDescription(0x30006, wire::textColumns({"a", "b"})) +
             wire::dataRow({"hello", nullptr}) + wire::dataRow({"", "z"}));
    PQstopTrace(conn);
    // open_memstream brings text and size up to date on a flush or close, so they are read after
    // fclose. The buffer then belongs to this test, which frees it.
    fclose(trace);
    const PGqueryResult *res = conn->currentResult.get();
    ASSERT_EQ(res->rowCount, 2);
    EXPECT_STREQ(res->rows[0][0].data, "hello");
    EXPECT_EQ(res->rows[0][1].length, -1);
    EXPECT_EQ(res->rows[1][0].length, 0);
    EXPECT_STREQ(res->rows[1][1].data, "z");
    EXPECT_NE(std::string(text, size).find("From backend (5)> hello"), std::string::npos);
    free(text);
}

}  // namespace
