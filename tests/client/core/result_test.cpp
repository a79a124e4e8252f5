// Query result object: block allocator accounting, row slots, report fields, the connection
// helpers that tie results to the error text, description chains, and every accessor with
// its default and range-check notice. Results are built directly, without a socket.
#include "core/result.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/notices.h"

namespace {

// Every notice a result raises, as the receiver saw it.
struct CapturedNotice {
    std::string text;
    std::string severity;
    std::string message;
    ExecStatusType status;
};

// Must match the receiver signature stored in the handlers. It copies everything it needs out of
// the result, so the entries stay valid after the notice result is gone.
void captureNotice(void *arg, const PGqueryResult *res)
{
    auto *notices = static_cast<std::vector<CapturedNotice> *>(arg);
    const char *severity = PQgetReportField(res, 'S');
    const char *message = PQgetReportField(res, 'M');
    notices->push_back({PQgetResultErrorText(res), severity ? severity : "<none>",
                        message ? message : "<none>", PQgetResultStatus(res)});
}

// A bare connection: zero-filled like a new one, with its text buffers and capturing
// notice handlers. Only the fields results touch are meaningful.
struct TestConn {
    // Owned through a raw pointer and created with plain new, so the destructor has to take it
    // apart piece by piece.
    PGconn *conn;
    // The address of this vector is stored in the connection's handlers and copied into each
    // result made from the connection. A TestConn must therefore stay where it is and outlive the
    // results that may still raise notices.
    std::vector<CapturedNotice> notices;

    TestConn()
    {
        // The empty parentheses matter: they value-initialize the object, which gives the zeroed
        // starting state the tests count on.
        conn = new PGconn();
        textBufferInit(&conn->errorText);
        textBufferInit(&conn->scratchText);
        conn->noticeHandlers.receiver = captureNotice;
        conn->noticeHandlers.receiverArg = &notices;
    }
    ~TestConn()
    {
        // A test may leave a result or parameters on the connection. They are released while the
        // connection and its text buffers still exist.
        pqClearCurrentResult(conn);
        pqFreeServerParameters(conn);
        textBufferRelease(&conn->errorText);
        textBufferRelease(&conn->scratchText);
        delete conn;
    }
    // Replaces the earlier text. It goes through "%s", so a percent sign in the test text is not
    // taken as a format directive.
    void setError(const char *text) { textBufferFormat(&conn->errorText, "%s", text); }
    std::string errorText() const { return conn->errorText.text; }
};

// Lets ResultPtr release a result with PQfreeResult, which also has to free its blocks. Results
// handed to the connection must stay raw pointers, or they would be freed twice.
struct ResultDeleter {
    void operator()(PGqueryResult *res) const { PQfreeResult(res); }
};
using ResultPtr = std::unique_ptr<PGqueryResult, ResultDeleter>;

using Row = std::vector<std::optional<std::string>>;

// A row result shaped as the parser leaves it: column names in the blocks, rows of
// FieldValue arrays in the blocks, NULL values pointing at emptyValue.
PGqueryResult *makeRowResult(const PGconn *conn, const std::vector<std::string> &columns,
                             const std::vector<Row> &rows)
{
    // The caller owns the returned result and must wrap it in a ResultPtr or attach it to a
    // connection. Each row needs at least as many entries as there are columns, since row[i] is
    // not checked.
    PGqueryResult *res = pqNewResult(conn, PGRES_TUPLES_OK);
    // Asking for 0 columns returns nullptr by design, which would trip the expectation below, so a
    // result without columns skips the call.
    if (!columns.empty()) {
        EXPECT_NE(pqAllocColumnDescs(res, static_cast<int>(columns.size())), nullptr);
        for (size_t i = 0; i < columns.size(); i++)
            res->columnDescs[i].name = pqCopyStringIntoResult(res, columns[i].c_str());
    }
    for (const Row &row : rows) {
        // pqAddRow keeps the pointer it is given, so the array must live as long as the result;
        // taking it from the result's blocks ensures that. Alignment is needed because the entries
        // hold pointers.
        auto *values = static_cast<FieldValue *>(
            pqAllocInResult(res, sizeof(FieldValue) * columns.size(), true));
        for (size_t i = 0; i < columns.size(); i++) {
            if (!row[i]) {
                // Length -1 is what marks a NULL; the pointer still leads to a valid empty string,
                // so reading it does no harm.
                values[i] = {-1, res->emptyValue};
                continue;
            }
            size_t length = row[i]->size();
            // The extra byte is for the terminator, which the stored length leaves out: "1" takes
            // 2 bytes and is recorded with length 1. Characters need no alignment.
            auto *data = static_cast<char *>(pqAllocInResult(res, length + 1, false));
            memcpy(data, row[i]->data(), length);
            data[length] = '\0';
            values[i] = {static_cast<int>(length), data};
        }
        EXPECT_EQ(pqAddRow(res, values), 0);
    }
    return res;
}

// A description is an ordinary result object with a different kind. Here resultKind is what makes
// pqAttachResult chain it behind the row result, and not its status. The caller owns it until it
// is attached.
PGqueryResult *makeDescription(const PGconn *conn, const char *tag, int flag, const char *text)
{
    PGqueryResult *res = pqNewResult(conn, PGRES_COMMAND_OK);
    res->resultKind = kDescriptionResult;
    pqSetCommandTag(res, tag);
    res->descriptionFlag = flag;
    res->descriptionText = pqCopyStringIntoResult(res, text);
    return res;
}

// ---- Block allocator ----

struct AllocStep {
    // A size of 0 is allowed and is answered with the result's shared empty string, not with block
    // memory.
    size_t size;
    bool aligned;
};

// bytesAllocated is the sum over all blocks, while blockUsed and blockFree describe the newest
// ordinary block alone. When there is such a block, the two add up to 65536.
struct AllocCase {
    const char *name;
    std::vector<AllocStep> steps;
    uint64_t bytesAllocated;
    int blockUsed;
    int blockFree;
};

TEST(ResultAllocator, AccountingAndBoundaries)
{
    // Each block starts with 8 bytes of its own, so a first request of 100 bytes gives 108 used
    // and 65536 - 108 = 65428 free. From 32768 bytes on, a request that does not fit the newest
    // block gets its own block of size + 8, and the used and free counts stay as they were.
    // Smaller requests that do not fit open a new 64 KB block. Alignment pads the offset: 8 + 3 =
    // 11 becomes 16, and 8 more bytes make 24.
    const AllocCase cases[] = {
        {"first small request opens a 64 KB block", {{100, false}}, 65536, 108, 65428},
        {"32767 bytes come from a 64 KB block", {{32767, false}}, 65536, 32775, 32761},
        {"32768 bytes get a block of their own", {{32768, false}}, 32776, 0, 0},
        {"large first, then small opens a fresh block",
         {{32768, false}, {10, false}}, 32776 + 65536, 18, 65518},
        {"32768 bytes that fit the newest block are served from it",
         {{10, false}, {32768, false}}, 65536, 32786, 32750},
        {"a large value that does not fit goes behind the newest block, which keeps serving",
         {{32767, false}, {32768, false}, {6, false}}, 65536 + 32776, 32781, 32755},
        {"aligned request rounds blockUsed up to 8", {{3, false}, {8, true}}, 65536, 24, 65512},
        {"aligned request on an aligned offset takes no padding",
         {{8, false}, {8, true}}, 65536, 24, 65512},
        {"exact fill uses the last byte", {{32767, false}, {32761, false}}, 65536, 65536, 0},
        {"one byte past a full block opens a new one",
         {{32767, false}, {32761, false}, {1, false}}, 131072, 9, 65527},
        {"a request that does not fit abandons the rest",
         {{32767, false}, {32762, false}}, 131072, 32770, 32766},
        {"zero bytes take nothing", {{0, false}, {0, true}}, 0, 0, 0},
        {"two large values", {{40000, false}, {70000, true}}, 40008 + 70008, 0, 0},
    };
    for (const AllocCase &c : cases) {
        ResultPtr res(pqNewResult(nullptr, PGRES_TUPLES_OK));
        for (const AllocStep &step : c.steps) {
            auto *p = static_cast<char *>(pqAllocInResult(res.get(), step.size, step.aligned));
            ASSERT_NE(p, nullptr) << c.name;
            // The returned string is shared and has no room for data, so the memset below must not
            // touch it.
            if (step.size == 0) {
                EXPECT_EQ(p, res->emptyValue) << c.name;
                continue;
            }
            if (step.aligned) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << c.name;
            }
            memset(p, 0x5a, step.size);  // the whole request is usable (ASan checks)
        }
        // Checked after the last step, so a case with several requests tests their combined
        // effect.
        EXPECT_EQ(res->bytesAllocated, c.bytesAllocated) << c.name;
        EXPECT_EQ(res->blockUsed, c.blockUsed) << c.name;
        EXPECT_EQ(res->blockFree, c.blockFree) << c.name;
    }
}

TEST(ResultAllocator, NullResultAndDistinctPieces)
{
    EXPECT_EQ(pqAllocInResult(nullptr, 10, false), nullptr);
    EXPECT_EQ(pqCopyStringIntoResult(nullptr, "x"), nullptr);

    // Pieces of one block follow each other; a large block does not move the newest block.
    ResultPtr res(pqNewResult(nullptr, PGRES_TUPLES_OK));
    // Leaves 65536 - 20008 = 45528 bytes free in the first block, too little for the 50000 bytes
    // requested below but plenty for the short strings.
    ASSERT_NE(pqAllocInResult(res.get(), 20000, false), nullptr);
    char *a = pqCopyStringIntoResult(res.get(), "abc");
    auto *big = static_cast<char *>(pqAllocInResult(res.get(), 50000, false));
    char *b = pqCopyStringIntoResult(res.get(), "de");
    ASSERT_NE(big, nullptr);
    // "abc" takes 4 bytes with its terminator, so the next string starts right behind it although
    // a large block was added in between. Unaligned pieces are packed without gaps.
    EXPECT_EQ(b, a + 4);
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "de");
    EXPECT_EQ(res->bytesAllocated, 65536u + 50008u);
}

// ---- Rows ----

TEST(ResultRows, SlotsStartAt128ThenDouble)
{
    ResultPtr res(pqNewResult(nullptr, PGRES_TUPLES_OK));
    // Sized once and not resized afterwards, because the result stores the addresses of these
    // elements.
    std::vector<FieldValue> rows(300);
    struct Expect {
        int rowsAdded;
        int rowSlots;
    };
    // The array grows when a row arrives and finds no free slot: 128 rows still fit into 128
    // slots, and the 129th doubles them to 256.
    const Expect expects[] = {{1, 128}, {128, 128}, {129, 256}, {256, 256}, {257, 512}};
    int added = 0;
    for (const Expect &e : expects) {
        // The count carries over between the cases, so every step adds only the missing rows to
        // the same result.
        while (added < e.rowsAdded) {
            ASSERT_EQ(pqAddRow(res.get(), &rows[added]), 0);
            added++;
        }
        EXPECT_EQ(res->rowSlots, e.rowSlots) << "after " << e.rowsAdded << " rows";
        EXPECT_EQ(res->rowCount, e.rowsAdded);
    }
    // Two enlargements have happened by now, 128 to 256 and 256 to 512; the earlier pointers must
    // have survived both in order.
    for (int i = 0; i < added; i++)
        ASSERT_EQ(res->rows[i], &rows[i]) << "row " << i;
    EXPECT_EQ(res->bytesAllocated, 0u) << "the row array is not block memory";
}

// ---- Creation ----

TEST(ResultCreate, Defaults)
{
    ResultPtr res(pqNewResult(nullptr, PGRES_COMMAND_OK));
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, PGRES_COMMAND_OK);
    EXPECT_EQ(res->rowCount, 0);
    EXPECT_EQ(res->columnCount, 0);
    EXPECT_EQ(res->columnDescs, nullptr);
    EXPECT_EQ(res->rows, nullptr);
    EXPECT_EQ(res->rowSlots, 0);
    EXPECT_EQ(res->paramCount, 0);
    EXPECT_STREQ(res->commandTag, "");
    EXPECT_EQ(res->nextDescription, nullptr);
    // 8 marks an ordinary result; it is the kind that the tests below use for results that are not
    // descriptions.
    EXPECT_EQ(res->resultKind, 8);
    EXPECT_EQ(res->descriptionFlag, 0);
    // A new result starts with 13 and not 0, while PQcopyMessageType gives 0 for a null result, so
    // the two situations can be told apart.
    EXPECT_EQ(res->copyMessageType, 13);
    EXPECT_EQ(res->copyMessageLength, 0);
    EXPECT_EQ(res->errorText, nullptr);
    EXPECT_EQ(res->messageFields, nullptr);
    // Has to be a real empty string from the start, because NULL values and zero-byte requests are
    // answered with this pointer.
    EXPECT_STREQ(res->emptyValue, "");
    EXPECT_EQ(res->blockChain, nullptr);
    EXPECT_EQ(res->bytesAllocated, 0u);
    EXPECT_EQ(res->infoWord1, 0);
    EXPECT_EQ(res->infoWord2, 0);
    EXPECT_EQ(res->infoValue, 0);
    // Without a connection there is nothing to copy handlers from, so notices raised on such a
    // result are dropped.
    EXPECT_EQ(res->noticeHandlers.receiver, nullptr);
    EXPECT_EQ(res->noticeHandlers.printer, nullptr);
}

TEST(ResultCreate, CopiesHandlersAndErrorTextForErrorStatuses)
{
    TestConn tc;
    tc.setError("boom\n");
    struct Case {
        ExecStatusType status;
        const char *errorText;
    };
    // The connection's text is copied for the three error statuses alone. For the other two it is
    // left out, so an old error does not turn up on a good result.
    const Case cases[] = {
        {PGRES_TUPLES_OK, ""},      {PGRES_PARTIAL_RESULT, ""},       {PGRES_BAD_RESPONSE, "boom\n"},
        {PGRES_NONFATAL_ERROR, "boom\n"}, {PGRES_FATAL_ERROR, "boom\n"},
    };
    for (const Case &c : cases) {
        ResultPtr res(pqNewResult(tc.conn, c.status));
        EXPECT_STREQ(PQgetResultErrorText(res.get()), c.errorText) << PQstatusName(c.status);
        EXPECT_EQ(res->noticeHandlers.receiver, captureNotice);
        EXPECT_EQ(res->noticeHandlers.receiverArg, &tc.notices);
    }
    // An empty connection error gives no error text at all.
    tc.setError("");
    ResultPtr res(pqNewResult(tc.conn, PGRES_FATAL_ERROR));
    // The member is null here, not an empty string; PQgetResultErrorText turns that into "" for
    // callers.
    EXPECT_EQ(res->errorText, nullptr);
}

// ---- Error text and report fields ----

TEST(ResultErrorText, StoreAndAppend)
{
    ResultPtr res(pqNewResult(nullptr, PGRES_FATAL_ERROR));
    // Appending to a result that has no text yet works like storing it.
    pqAppendResultError(res.get(), "first\n");
    EXPECT_STREQ(PQgetResultErrorText(res.get()), "first\n");
    pqAppendResultError(res.get(), "second\n");
    EXPECT_STREQ(PQgetResultErrorText(res.get()), "first\nsecond\n");
    pqAppendResultError(res.get(), nullptr);
    EXPECT_STREQ(PQgetResultErrorText(res.get()), "first\nsecond\n");
    // Storing an empty string or NULL removes the text, whereas appending NULL above leaves it as
    // it was.
    pqStoreResultError(res.get(), "");
    EXPECT_EQ(res->errorText, nullptr);
    EXPECT_STREQ(PQgetResultErrorText(res.get()), "");
    pqStoreResultError(res.get(), "x");
    pqStoreResultError(res.get(), nullptr);
    EXPECT_EQ(res->errorText, nullptr);
    pqStoreResultError(nullptr, "ignored");
    pqAppendResultError(nullptr, "ignored");

    // Past the limit texts are only counted; a text stored afresh starts the count over.
    const std::string big(kResultErrorTextLimit - 1, 'b');
    // The stored text is one character below the limit, so the two characters of "cd" would go
    // past it. They are not added even in part; the message is counted and shows up as the closing
    // line about 1 more message.
    pqStoreResultError(res.get(), big.c_str());
    pqAppendResultError(res.get(), "cd");
    EXPECT_EQ(std::string(PQgetResultErrorText(res.get())), big + "(1 more error message not shown)\n");
    pqStoreResultError(res.get(), "fresh\n");
    pqAppendResultError(res.get(), "more\n");
    EXPECT_STREQ(PQgetResultErrorText(res.get()), "fresh\nmore\n");
}

TEST(ResultReportFields, NewestFirstInAlignedBlocks)
{
    ResultPtr res(pqNewResult(nullptr, PGRES_FATAL_ERROR));
    ReportField *severity = pqAddReportField(res.get(), 'S', "ERROR");
    // 8 bytes of block start, 16 for the field and 5 for "ERROR" make 29. The next field is
    // aligned, so it begins at 32 and ends at 32 + 16 + 3 = 51.
    EXPECT_EQ(res->blockUsed, 8 + 16 + 5);
    ReportField *message = pqAddReportField(res.get(), 'M', "abc");
    EXPECT_EQ(res->blockUsed, 32 + 16 + 3) << "the second field starts on the next 8-byte boundary";
    ASSERT_NE(pqAddReportField(res.get(), 'M', "newer"), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(message) % 8, 0u);
    // New fields go in at the head, so the list now reads "newer", "abc", "ERROR".
    EXPECT_EQ(res->messageFields->next, message);
    EXPECT_EQ(message->next, severity);
    // The search starts at the head, so with two fields of the same code the one added last is
    // found.
    EXPECT_STREQ(PQgetReportField(res.get(), 'M'), "newer");
    EXPECT_STREQ(PQgetReportField(res.get(), 'S'), "ERROR");
    EXPECT_EQ(PQgetReportField(res.get(), 'C'), nullptr);
    EXPECT_EQ(PQgetReportField(nullptr, 'M'), nullptr);
}

// ---- Connection helpers ----

TEST(ResultConnection, SetErrorResultAppendsOrReplaces)
{
    struct Case {
        const char *name;
        ExecStatusType currentStatus;  // PGRES_EMPTY_QUERY with hasCurrent false: none
        bool hasCurrent;
        int currentKind;
        const char *currentError;
        const char *expected;
        // Tells whether the connection must still hold the very same object afterwards, which
        // separates appending from replacing with a result of equal text.
        bool sameResult;
    };
    // Appending needs all three conditions: a fatal status, the ordinary kind 8 and an existing
    // text. Each of the replacing cases with a current result breaks one of them, and the new
    // result then carries the connection's text alone.
    const Case cases[] = {
        {"no current result", PGRES_EMPTY_QUERY, false, 8, nullptr, "broken\n", false},
        {"fatal result with text gets the text appended", PGRES_FATAL_ERROR, true, 8, "earlier\n",
         "earlier\nbroken\n", true},
        {"fatal result without text is replaced", PGRES_FATAL_ERROR, true, 8, nullptr, "broken\n",
         false},
        {"rows are replaced", PGRES_TUPLES_OK, true, 8, nullptr, "broken\n", false},
        {"a fatal description result is replaced", PGRES_FATAL_ERROR, true, 1, "earlier\n",
         "broken\n", false},
    };
    for (const Case &c : cases) {
        TestConn tc;
        PGqueryResult *current = nullptr;
        if (c.hasCurrent) {
            // Created without a connection, so no text is copied in and currentError alone decides
            // what the result starts with.
            current = pqNewResult(nullptr, c.currentStatus);
            current->resultKind = c.currentKind;
            pqStoreResultError(current, c.currentError);
            // From here on the connection owns the result. If it gets replaced, current may point
            // to freed memory, so it is compared only in the cases that keep it.
            tc.conn->currentResult.reset(current);
        }
        // The row's content does not matter; its address just makes pendingRow non-null, so that
        // clearing it can be seen.
        FieldValue pending{};
        tc.conn->pendingRow = &pending;
        tc.setError("broken\n");
        pqSetErrorResult(tc.conn);
        PGqueryResult *now = tc.conn->currentResult.get();
        ASSERT_NE(now, nullptr) << c.name;
        EXPECT_EQ(now->status, PGRES_FATAL_ERROR) << c.name;
        EXPECT_STREQ(PQgetResultErrorText(now), c.expected) << c.name;
        if (c.sameResult) {
            EXPECT_EQ(now, current) << c.name;
        } else {
            // A pending row belongs to the result that was being built, so it must not remain once
            // that result has been replaced.
            EXPECT_EQ(tc.conn->pendingRow, nullptr) << c.name;
        }
    }
}

TEST(ResultConnection, TakeCurrentResultResetsErrorText)
{
    TestConn tc;
    // With a current result: it is detached and the connection's text becomes its text.
    PGqueryResult *rows = pqNewResult(nullptr, PGRES_TUPLES_OK);
    tc.conn->currentResult.reset(rows);
    FieldValue pending{};
    tc.conn->pendingRow = &pending;
    tc.setError("stale\n");
    // Ownership passes to the caller, hence the ResultPtr.
    ResultPtr taken(pqTakeCurrentResult(tc.conn));
    EXPECT_EQ(taken.get(), rows);
    EXPECT_EQ(tc.conn->currentResult.get(), nullptr);
    EXPECT_EQ(tc.conn->pendingRow, nullptr);
    // The row result has no error text, so the stale text is overwritten with an empty one instead
    // of being kept for the next query.
    EXPECT_EQ(tc.errorText(), "");

    PGqueryResult *error = pqNewResult(nullptr, PGRES_FATAL_ERROR);
    pqStoreResultError(error, "its own\n");
    tc.conn->currentResult.reset(error);
    tc.setError("other\n");
    ResultPtr takenError(pqTakeCurrentResult(tc.conn));
    // The result's text wins over "other" on the connection, so both report the same error after
    // the call.
    EXPECT_EQ(tc.errorText(), "its own\n");

    // Without one: a new fatal result made from the connection's text, which stays.
    tc.setError("lost\n");
    // The previous call has emptied the slot. The caller still gets a result to inspect instead of
    // a null pointer, and "lost" is copied into it, not moved.
    ResultPtr made(pqTakeCurrentResult(tc.conn));
    EXPECT_EQ(PQgetResultStatus(made.get()), PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQgetResultErrorText(made.get()), "lost\n");
    EXPECT_EQ(tc.errorText(), "lost\n");
}

TEST(ResultConnection, ClearCurrentResultFreesTheChain)
{
    TestConn tc;
    // Attaching hands the result over to the connection, so neither of these two is freed by the
    // test itself.
    pqAttachResult(tc.conn, makeRowResult(tc.conn, {"a"}, {{"1"}}));
    pqAttachResult(tc.conn, makeDescription(tc.conn, "SELECT", 1, "d"));
    FieldValue pending{};
    tc.conn->pendingRow = &pending;
    pqClearCurrentResult(tc.conn);  // ASan reports anything left behind
    EXPECT_EQ(tc.conn->currentResult.get(), nullptr);
    EXPECT_EQ(tc.conn->pendingRow, nullptr);
}

// ---- Description chains ----

TEST(ResultDescriptions, AttachKeepsDescriptionsBehindTheOrdinaryResult)
{
    struct Case {
        const char *name;
        std::vector<const char *> arrivals;  // "R" ordinary result, anything else a description tag
        std::vector<const char *> chain;     // tags behind the ordinary result, in order
    };
    // The row result must end up in front whatever the order of arrival. Descriptions that came
    // first are moved behind it and keep their order, so INSERT, UPDATE, R gives R, INSERT,
    // UPDATE.
    const Case cases[] = {
        {"description after the result", {"R", "SELECT"}, {"SELECT"}},
        {"description before the result", {"SELECT", "R"}, {"SELECT"}},
        {"two descriptions before", {"INSERT", "UPDATE", "R"}, {"INSERT", "UPDATE"}},
        {"one before and one after", {"INSERT", "R", "DELETE"}, {"INSERT", "DELETE"}},
    };
    for (const Case &c : cases) {
        TestConn tc;
        // Remembered by address, because the final check asks for this object and not just for
        // some row result.
        PGqueryResult *ordinary = nullptr;
        for (const char *what : c.arrivals) {
            PGqueryResult *res;
            if (strcmp(what, "R") == 0)
                res = ordinary = makeRowResult(tc.conn, {"x"}, {});
            else
                res = makeDescription(tc.conn, what, 7, "text");
            pqAttachResult(tc.conn, res);
            pqAttachResult(tc.conn, tc.conn->currentResult.get());  // attaching the current one is a no-op
        }
        ASSERT_EQ(tc.conn->currentResult.get(), ordinary) << c.name;
        // The count leaves out the ordinary result itself, so it equals the number of expected
        // tags.
        ASSERT_EQ(PQdescriptionCount(ordinary), static_cast<int>(c.chain.size())) << c.name;
        for (size_t i = 0; i < c.chain.size(); i++)
            EXPECT_STREQ(PQdescriptionTag(ordinary, static_cast<int>(i)), c.chain[i]) << c.name;
    }
}

TEST(ResultDescriptions, Accessors)
{
    TestConn tc;
    PGqueryResult *res = makeRowResult(tc.conn, {"x"}, {});
    pqAttachResult(tc.conn, res);
    // 65535 does not fit a signed 16-bit integer, so a flag narrowed that way would come back as a
    // different number.
    PGqueryResult *first = makeDescription(tc.conn, "SELECT", 65535, "select text");
    ASSERT_NE(pqAllocColumnDescs(first, 2), nullptr);
    first->columnDescs[0].name = pqCopyStringIntoResult(first, "a");
    first->columnDescs[1].name = pqCopyStringIntoResult(first, "b");
    pqAttachResult(tc.conn, first);
    pqAttachResult(tc.conn, makeDescription(tc.conn, "INSERT", 0, "insert text"));

    EXPECT_EQ(PQdescriptionCount(res), 2);
    // Counting starts behind the result passed in, whatever its kind: behind the first description
    // there is just the second one.
    EXPECT_EQ(PQdescriptionCount(first), 1);
    EXPECT_EQ(PQdescriptionCount(nullptr), 0);
    EXPECT_STREQ(PQdescriptionTag(res, 0), "SELECT");
    EXPECT_STREQ(PQdescriptionTag(res, 1), "INSERT");
    EXPECT_EQ(PQdescriptionFlag(res, 0), 65535);
    EXPECT_STREQ(PQdescriptionText(res, 1), "insert text");
    EXPECT_EQ(PQdescriptionColumnCount(res, 0), 2);
    // This description had no columns allocated, so its count is 0 and asking it for a column name
    // below gives nullptr.
    EXPECT_EQ(PQdescriptionColumnCount(res, 1), 0);
    EXPECT_STREQ(PQdescriptionColumnName(res, 0, 1), "b");
    // Past the chain or the columns: nothing, and no notice.
    EXPECT_EQ(PQdescriptionTag(res, 2), nullptr);
    EXPECT_EQ(PQdescriptionTag(res, -1), nullptr);
    EXPECT_EQ(PQdescriptionColumnName(res, 0, 2), nullptr);
    EXPECT_EQ(PQdescriptionColumnName(res, 1, 0), nullptr);
    // Walking past the end is a normal way to finish a loop over descriptions, unlike a bad row or
    // column number, which raises a notice.
    EXPECT_TRUE(tc.notices.empty());
}

// ---- Accessors ----

TEST(ResultAccessors, NullResultDefaults)
{
    // The calls run while the table is being built; the results are widened to long long so that
    // ints, ids and enums fit one table.
    struct IntCase {
        const char *name;
        long long value;
        long long expected;
    };
    // Most defaults are 0, but some are chosen so that a missing result does not look like good
    // data: the status is fatal, a value counts as NULL, a column as nullable, and the column
    // search and parameter attribute give -1.
    const IntCase ints[] = {
        {"PQgetResultStatus", PQgetResultStatus(nullptr), PGRES_FATAL_ERROR},
        {"PQrowCount", PQrowCount(nullptr), 0},
        {"PQcolumnCount", PQcolumnCount(nullptr), 0},
        {"PQallBinary", PQallBinary(nullptr), 0},
        {"PQcopyMessageType", PQcopyMessageType(nullptr), 0},
        {"PQcopyMessageLength", PQcopyMessageLength(nullptr), 0},
        {"PQfindColumn", PQfindColumn(nullptr, "a"), -1},
        {"PQcolumnTableId", static_cast<long long>(PQcolumnTableId(nullptr, 0)), 0},
        {"PQcolumnNumber", PQcolumnNumber(nullptr, 0), 0},
        {"PQcolumnFormat", PQcolumnFormat(nullptr, 0), 0},
        {"PQcolumnType", static_cast<long long>(PQcolumnType(nullptr, 0)), 0},
        {"PQcolumnSize", PQcolumnSize(nullptr, 0), 0},
        {"PQcolumnModifier", PQcolumnModifier(nullptr, 0), 0},
        {"PQcolumnNullable", PQcolumnNullable(nullptr, 0), 1},
        {"PQcolumnFlag", PQcolumnFlag(nullptr, 0), 0},
        {"PQinsertedId", static_cast<long long>(PQinsertedId(nullptr)), 0},
        {"PQvalueLength", PQvalueLength(nullptr, 0, 0), 0},
        {"PQvalueIsNull", PQvalueIsNull(nullptr, 0, 0), 1},
        {"PQparamCount", PQparamCount(nullptr), 0},
        {"PQparamTypeId", static_cast<long long>(PQparamTypeId(nullptr, 0)), 0},
        {"PQparamAttr", PQparamAttr(nullptr, 0), -1},
        {"PQparamFlag", PQparamFlag(nullptr, 0), 0},
    };
    for (const IntCase &c : ints)
        EXPECT_EQ(c.value, c.expected) << c.name;

    struct TextCase {
        const char *name;
        const char *value;
        const char *expected;  // nullptr: NULL expected
    };
    // Error text, inserted id and affected rows come back as an empty string and can be printed
    // directly; the other accessors return NULL and need a check by the caller.
    const TextCase texts[] = {
        {"PQgetResultErrorText", PQgetResultErrorText(nullptr), ""},
        {"PQcommandTag", PQcommandTag(nullptr), nullptr},
        {"PQinsertedIdText", PQinsertedIdText(nullptr), ""},
        {"PQaffectedRows", PQaffectedRows(nullptr), ""},
        {"PQcolumnName", PQcolumnName(nullptr, 0), nullptr},
        {"PQcolumnTableText1", PQcolumnTableText1(nullptr, 0), nullptr},
        {"PQcolumnTableText2", PQcolumnTableText2(nullptr, 0), nullptr},
        {"PQvalue", PQvalue(nullptr, 0, 0), nullptr},
        {"PQgetReportField", PQgetReportField(nullptr, 'M'), nullptr},
    };
    for (const TextCase &c : texts) {
        if (c.expected == nullptr) {
            EXPECT_EQ(c.value, nullptr) << c.name;
        } else {
            EXPECT_STREQ(c.value, c.expected) << c.name;
        }
    }
}

TEST(ResultAccessors, StatusNames)
{
    // The position in this array is the numeric status, so the order must follow the enum.
    const char *names[] = {
        "PGRES_EMPTY_QUERY",    "PGRES_COMMAND_OK",   "PGRES_TUPLES_OK",
        "PGRES_COPY_OUT",       "PGRES_COPY_IN",      "PGRES_COPY_MESSAGE",
        "PGRES_PARTIAL_RESULT", "PGRES_FINAL_RESULT", "PGRES_BAD_RESPONSE",
        "PGRES_NONFATAL_ERROR", "PGRES_FATAL_ERROR",  "PGRES_PIPELINE_SYNC",
        "PGRES_PIPELINE_ABORTED",
    };
    for (unsigned int i = 0; i < 13; i++)
        EXPECT_STREQ(PQstatusName(i), names[i]) << i;
    // 13 is the first value behind the last name, and UINT_MAX is what -1 turns into as an
    // unsigned status. Both must be caught before the name table is indexed.
    EXPECT_STREQ(PQstatusName(13), "invalid ExecStatusType code");
    EXPECT_STREQ(PQstatusName(UINT_MAX), "invalid ExecStatusType code");
}

// A result with one row of two columns, handlers that capture, and a parameter list.
class RangeCheckTest : public ::testing::Test {
protected:
    // Declared before the two results because members are destroyed in reverse order: the results
    // are released while the notice vector they point to still exists.
    TestConn tc;
    ResultPtr res{makeRowResult(tc.conn, {"a", "b"}, {{"1", std::nullopt}})};
    // Neither rows nor columns, so even index 0 is out of range and the notices name 0..-1.
    ResultPtr empty{makeRowResult(tc.conn, {}, {})};

    void SetUp() override
    {
        res->paramCount = 1;
        // Taken from the result's blocks, so it is released together with the result and needs no
        // cleanup here. The other result keeps zero parameters.
        res->paramInfo = static_cast<ParamInfo *>(pqAllocInResult(res.get(), sizeof(ParamInfo), true));
        *res->paramInfo = {23, 5, true};
    }
};

TEST_F(RangeCheckTest, NoticeTextsAndDefaults)
{
    struct Case {
        const char *name;
        // Stored as a function so that the call runs inside the loop, after the notices have been
        // cleared; calling it in the table would mix the notices of all cases.
        std::function<long long()> call;
        long long expected;
        const char *notice;  // nullptr: no notice
    };
    // Maps a pointer to a number so that text accessors fit the same table: -99 stands for NULL
    // and 1 for any string.
    auto text = [](const char *p) { return static_cast<long long>(p == nullptr ? -99 : 1); };
    PGqueryResult *r = res.get();
    PGqueryResult *e = empty.get();
    // The upper bound shown is the count minus one: two columns give 0..1. Rows are checked first
    // and the check stops at the first failure, so row 3 with column 9 reports the row alone.
    const Case cases[] = {
        {"value of an empty result", [&] { return text(PQvalue(e, 0, 0)); }, -99,
         "row number 0 is out of range 0..-1\n"},
        {"value column past the end", [&] { return text(PQvalue(r, 0, 5)); }, -99,
         "column number 5 is out of range 0..1\n"},
        {"row checked before column", [&] { return text(PQvalue(r, 3, 9)); }, -99,
         "row number 3 is out of range 0..0\n"},
        {"negative row", [&] { return static_cast<long long>(PQvalueLength(r, -1, 0)); }, 0,
         "row number -1 is out of range 0..0\n"},
        {"is-null with a bad column", [&] { return static_cast<long long>(PQvalueIsNull(r, 0, 2)); },
         1, "column number 2 is out of range 0..1\n"},
        {"nullable with a bad column", [&] { return static_cast<long long>(PQcolumnNullable(r, 2)); },
         1, "column number 2 is out of range 0..1\n"},
        {"column name -1", [&] { return text(PQcolumnName(r, -1)); }, -99,
         "column number -1 is out of range 0..1\n"},
        {"column type of an empty result", [&] { return static_cast<long long>(PQcolumnType(e, 0)); },
         0, "column number 0 is out of range 0..-1\n"},
        {"parameter attr past the end", [&] { return static_cast<long long>(PQparamAttr(r, 1)); }, -1,
         "parameter number 1 is out of range 0..0\n"},
        {"parameter type of an empty result",
         [&] { return static_cast<long long>(PQparamTypeId(e, 0)); }, 0,
         "parameter number 0 is out of range 0..-1\n"},
        {"valid parameter", [&] { return static_cast<long long>(PQparamTypeId(r, 0)); }, 23, nullptr},
        {"valid parameter attr", [&] { return static_cast<long long>(PQparamAttr(r, 0)); }, 5, nullptr},
        {"valid parameter flag", [&] { return static_cast<long long>(PQparamFlag(r, 0)); }, 1, nullptr},
        {"valid value length", [&] { return static_cast<long long>(PQvalueLength(r, 0, 0)); }, 1,
         nullptr},
    };
    for (const Case &c : cases) {
        tc.notices.clear();
        EXPECT_EQ(c.call(), c.expected) << c.name;
        if (c.notice == nullptr) {
            EXPECT_TRUE(tc.notices.empty()) << c.name;
            continue;
        }
        // Exactly one, so an accessor that goes through several checks must not report the same
        // mistake twice.
        ASSERT_EQ(tc.notices.size(), 1u) << c.name;
        const CapturedNotice &n = tc.notices[0];
        EXPECT_EQ(n.text, c.notice) << c.name;
        // The message field lacks the newline that the error text has, so it is added for the
        // comparison.
        EXPECT_EQ(n.message + "\n", c.notice) << c.name;
        EXPECT_EQ(n.severity, "NOTICE") << c.name;
        EXPECT_EQ(n.status, PGRES_NONFATAL_ERROR) << c.name;
    }
}

TEST_F(RangeCheckTest, NoticesUseTheResultsOwnHandlers)
{
    // Handlers changed on the connection after creation do not reach an existing result.
    tc.conn->noticeHandlers.receiver = nullptr;
    // The result was created while the capturing receiver was installed and holds its own copy, so
    // the notice still arrives.
    EXPECT_EQ(PQvalue(res.get(), 0, 7), nullptr);
    EXPECT_EQ(tc.notices.size(), 1u);
    // A result without handlers drops the notice.
    ResultPtr bare(pqNewResult(nullptr, PGRES_TUPLES_OK));
    EXPECT_EQ(PQvalue(bare.get(), 0, 0), nullptr);
    // Still 1 from the call above: the second result was made without a connection and has nowhere
    // to send its notice.
    EXPECT_EQ(tc.notices.size(), 1u);
}

TEST_F(RangeCheckTest, ValuesAndNulls)
{
    EXPECT_STREQ(PQvalue(res.get(), 0, 0), "1");
    EXPECT_EQ(PQvalueLength(res.get(), 0, 0), 1);
    EXPECT_EQ(PQvalueIsNull(res.get(), 0, 0), 0);
    // A NULL value reads as the result's empty string with length 0.
    EXPECT_EQ(PQvalue(res.get(), 0, 1), res->emptyValue);
    EXPECT_STREQ(PQvalue(res.get(), 0, 1), "");
    // The stored length is -1, but callers are given 0, so the value can be copied without a
    // special case. Since an empty string reads the same, PQvalueIsNull is needed to tell the two
    // apart.
    EXPECT_EQ(PQvalueLength(res.get(), 0, 1), 0);
    EXPECT_EQ(PQvalueIsNull(res.get(), 0, 1), 1);
    EXPECT_TRUE(tc.notices.empty());
}

TEST(ResultAccessors, ColumnDescriptions)
{
    TestConn tc;
    ResultPtr res(makeRowResult(tc.conn, {"id", "name"}, {}));
    // Refers into the result's column array. Another pqAllocColumnDescs call on this result would
    // replace the array and leave the reference dangling.
    ColumnDesc &d = res->columnDescs[1];
    d.tableText1 = pqCopyStringIntoResult(res.get(), "schema");
    d.tableText2 = pqCopyStringIntoResult(res.get(), "table");
    // Wider than 32 bits, like the type id below, so an accessor that narrows the value would fail
    // the comparison.
    d.sourceTableId = 0x1234567890ull;
    d.columnNumber = 3;
    d.formatCode = 1;
    d.typeId = 0xFFFFFFFFFFFFFFFFull;
    d.typeSize = -1;
    d.typeModifier = 54;
    d.nullable = false;
    d.columnFlag = true;
    EXPECT_STREQ(PQcolumnName(res.get(), 1), "name");
    EXPECT_STREQ(PQcolumnTableText1(res.get(), 1), "schema");
    EXPECT_STREQ(PQcolumnTableText2(res.get(), 1), "table");
    // Column 0 was given a name and nothing else, so its table text is still null; a valid index
    // does not guarantee a text.
    EXPECT_EQ(PQcolumnTableText1(res.get(), 0), nullptr);
    EXPECT_EQ(PQcolumnTableId(res.get(), 1), 0x1234567890ull);
    EXPECT_EQ(PQcolumnNumber(res.get(), 1), 3);
    EXPECT_EQ(PQcolumnFormat(res.get(), 1), 1);
    EXPECT_EQ(PQcolumnType(res.get(), 1), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(PQcolumnSize(res.get(), 1), -1);
    EXPECT_EQ(PQcolumnModifier(res.get(), 1), 54);
    EXPECT_EQ(PQcolumnNullable(res.get(), 1), 0);
    EXPECT_EQ(PQcolumnFlag(res.get(), 1), 1);
    EXPECT_EQ(PQcolumnNullable(res.get(), 0), 0) << "a zero-filled description is not nullable";
    EXPECT_TRUE(tc.notices.empty());

    // Column count without descriptions: the index passes, the default comes back silently.
    ResultPtr bare(pqNewResult(tc.conn, PGRES_TUPLES_OK));
    // Set by hand to get a count without an array. The accessors must test the array pointer as
    // well, because the range check alone would let index 1 through.
    bare->columnCount = 2;
    EXPECT_EQ(PQcolumnName(bare.get(), 1), nullptr);
    EXPECT_EQ(PQcolumnNullable(bare.get(), 1), 1);
    EXPECT_EQ(PQfindColumn(bare.get(), "a"), -1);
    EXPECT_TRUE(tc.notices.empty());
}

TEST(ResultAccessors, ColumnArrayIsZeroFilledAndReplaced)
{
    ResultPtr res(pqNewResult(nullptr, PGRES_TUPLES_OK));
    ColumnDesc *first = pqAllocColumnDescs(res.get(), 3);
    ASSERT_NE(first, nullptr);
    // Leaves a mark in the old array, at an index the new one has too, so memory that was reused
    // without clearing would be noticed.
    first[2].typeId = 99;
    // Replaces the earlier array, so first must not be used from here on.
    ColumnDesc *second = pqAllocColumnDescs(res.get(), 1025);  // more than one 64 KB unit
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(res->columnCount, 1025);
    for (int i = 0; i < 1025; i++) {
        ASSERT_EQ(second[i].name, nullptr) << i;
        ASSERT_EQ(second[i].typeId, 0u) << i;
    }
    // Zero columns drops the array and resets the count; nullptr is the expected answer here and
    // not a failure.
    EXPECT_EQ(pqAllocColumnDescs(res.get(), 0), nullptr);
    EXPECT_EQ(res->columnCount, 0);
    EXPECT_EQ(res->columnDescs, nullptr);
    EXPECT_EQ(res->bytesAllocated, 0u) << "column arrays are not block memory";
}

TEST(ResultAccessors, CountsAndInfoWords)
{
    ResultPtr res(pqNewResult(nullptr, PGRES_COPY_MESSAGE));
    res->allBinary = 1;
    res->copyMessageType = BULK_LOAD_DATA;
    res->copyMessageLength = 77;
    // A negative number and the smallest 64-bit one check that sign and full width survive the
    // accessors.
    res->infoWord1 = -5;
    res->infoWord2 = 1;
    res->infoValue = INT64_MIN;
    EXPECT_EQ(PQgetResultStatus(res.get()), PGRES_COPY_MESSAGE);
    EXPECT_EQ(PQallBinary(res.get()), 1);
    EXPECT_EQ(PQcopyMessageType(res.get()), 6);
    EXPECT_EQ(PQcopyMessageLength(res.get()), 77);
    EXPECT_EQ(PQinfoWord1(res.get()), -5);
    EXPECT_EQ(PQinfoWord2(res.get()), 1);
    EXPECT_EQ(PQinfoValue(res.get()), INT64_MIN);
    ResultPtr fresh(pqNewResult(nullptr, PGRES_COMMAND_OK));
    EXPECT_EQ(PQcopyMessageType(fresh.get()), 13);
}

// ---- Command tags ----

TEST(ResultCommandTag, Parsing)
{
    struct Case {
        const char *tag;
        const char *insertedIdText;
        uint64_t insertedId;
        const char *affectedRows;
        const char *notice;  // nullptr: none
    };
    // For INSERT the first number is the id and the second the row count; DELETE, UPDATE, FETCH
    // and MOVE carry just a count, and other tags give empty texts. A missing count raises the
    // notice. The id text takes the leading digits, at most 23, while the number is 0 if the id
    // has other characters or exceeds 64 bits: "12x" reads as "12" and 0.
    const Case cases[] = {
        {"INSERT 0 5", "0", 0, "5", nullptr},
        {"INSERT 12345 1", "12345", 12345, "1", nullptr},
        {"DELETE 3", "", 0, "3", nullptr},
        {"UPDATE 7", "", 0, "7", nullptr},
        {"FETCH 2", "", 0, "2", nullptr},
        {"MOVE 10", "", 0, "10", nullptr},
        {"SELECT", "", 0, "", nullptr},
        {"SELECT 5", "", 0, "", nullptr},
        {"", "", 0, "", nullptr},
        {"insert 1 2", "", 0, "", nullptr},
        {"UPDATE ", "", 0, "", "could not interpret result from server: UPDATE \n"},
        {"MOVE ", "", 0, "", "could not interpret result from server: MOVE \n"},
        {"INSERT 12", "12", 12, "", "could not interpret result from server: INSERT 12\n"},
        {"INSERT 5 ", "5", 5, "", "could not interpret result from server: INSERT 5 \n"},
        {"INSERT 12x 1", "12", 0, "1", nullptr},
        {"INSERT 18446744073709551615 1", "18446744073709551615", UINT64_MAX, "1", nullptr},
        {"INSERT 18446744073709551616 1", "18446744073709551616", 0, "1", nullptr},
        {"INSERT 123456789012345678901234567 1", "12345678901234567890123", 0, "1", nullptr},
    };
    for (const Case &c : cases) {
        // A new connection per case starts with an empty notice list, so one case cannot hide or
        // add a notice in another.
        TestConn tc;
        ResultPtr res(pqNewResult(tc.conn, PGRES_COMMAND_OK));
        pqSetCommandTag(res.get(), c.tag);
        EXPECT_STREQ(PQcommandTag(res.get()), c.tag) << c.tag;
        EXPECT_STREQ(PQinsertedIdText(res.get()), c.insertedIdText) << c.tag;
        EXPECT_EQ(PQinsertedId(res.get()), c.insertedId) << c.tag;
        EXPECT_STREQ(PQaffectedRows(res.get()), c.affectedRows) << c.tag;
        if (c.notice == nullptr) {
            EXPECT_TRUE(tc.notices.empty()) << c.tag;
        } else {
            // All four accessors above have run by now, so together they may raise one notice and
            // no more.
            ASSERT_EQ(tc.notices.size(), 1u) << c.tag;
            EXPECT_EQ(tc.notices[0].text, c.notice) << c.tag;
        }
    }
}

TEST(ResultCommandTag, LongTagsAreCutTo39Characters)
{
    ResultPtr res(pqNewResult(nullptr, PGRES_COMMAND_OK));
    // "UPDATE " has 7 characters, so the cut at 39 leaves 39 - 7 = 32 of the 50 nines. The
    // affected-rows text is read from the shortened tag.
    std::string tag = "UPDATE " + std::string(50, '9');
    pqSetCommandTag(res.get(), tag.c_str());
    EXPECT_EQ(std::string(PQcommandTag(res.get())), tag.substr(0, 39));
    EXPECT_EQ(std::string(PQaffectedRows(res.get())), std::string(32, '9'));
    // Exactly at the limit, so nothing may be lost; this catches a cut that is one character too
    // early.
    pqSetCommandTag(res.get(), std::string(39, 'x').c_str());
    EXPECT_EQ(strlen(PQcommandTag(res.get())), 39u);
}

// ---- Finding columns ----

TEST(ResultFindColumn, CaseFoldingAndQuotes)
{
    TestConn tc;
    // "abc" and "ABC" differ in case alone and thus show whether a name was folded; the third name
    // contains a double quote itself.
    ResultPtr res(makeRowResult(tc.conn, {"abc", "ABC", "a\"b", "Mixed", "x y"}, {}));
    struct Case {
        const char *name;
        int expected;
    };
    // Text outside quotes is folded to lower case, text inside is taken as it stands, and the
    // column name must then match exactly. So ABC finds "abc", Mixed becomes "mixed" and finds
    // nothing, and "Mi"XED becomes Mixed and gives 3. A doubled quote inside quotes stands for one
    // quote character, and a missing closing quote is accepted.
    const Case cases[] = {
        {"abc", 0},
        {"ABC", 0},
        {"\"ABC\"", 1},
        {"\"abc\"", 0},
        {"\"a\"\"b\"", 2},
        {"Mixed", -1},
        {"\"Mixed\"", 3},
        {"\"Mi\"XED", 3},
        {"\"MI\"xed", -1},
        {"\"x y\"", 4},
        {"X Y", 4},
        {"\"ABC", 1},
        {"", -1},
        {"\"\"", -1},
        {"nope", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PQfindColumn(res.get(), c.name), c.expected) << c.name;
    EXPECT_EQ(PQfindColumn(res.get(), nullptr), -1);
    // A name that is not found is an ordinary answer of -1, so none of the searches may raise a
    // notice.
    EXPECT_TRUE(tc.notices.empty());
}

}  // namespace
