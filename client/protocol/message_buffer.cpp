// Typed reads from the input buffer, typed appends to the output buffer, message framing and
// buffer growth. Nothing here touches the socket: a completed message only joins the pending
// output, and the layers that wait decide when it is sent.
#include "protocol/message_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/sys_helpers.h"
#include "core/notices.h"
#include "protocol/byte_order.h"
#include "protocol/input_buffer.h"
#include "protocol/trace.h"

namespace {

constexpr int64_t kLinearGrowth = 8192;

// Resizes a buffer of capacity bytes to size bytes. The output buffer may hold a password
// message still to be sent, so it moves to a fresh block and the old one is wiped before it
// is freed; realloc could leave a copy behind in the block it releases.
char *resizeBuffer(char *buffer, int capacity, size_t size, bool wipeOld) {
    // With wipeOld false, or no buffer yet, realloc does the work. If it fails it returns null and
    // leaves the old block allocated, so the caller's pointer stays usable.
    if (!wipeOld || buffer == nullptr) return static_cast<char *>(realloc(buffer, size));
    char *moved = static_cast<char *>(malloc(size));
    if (moved == nullptr) return nullptr;
    // The whole old capacity is copied because the count of bytes in use is not known here. The
    // new size must therefore be at least capacity, which holds because growBuffer only asks for
    // more.
    memcpy(moved, buffer, static_cast<size_t>(capacity));
    pqWipeMemory(buffer, static_cast<size_t>(capacity));
    free(buffer);
    return moved;
}

// Grows *buffer to at least needed bytes: doubling first, then 8192-byte steps when the
// doubled size overflows or cannot be allocated. Sizes above INT_MAX count as overflowed.
int growBuffer(char **buffer, int *capacity, int32_t needed, PGconn *conn,
               void (*reportFailure)(PGconn *), bool wipeOld) {
    if (*capacity >= needed) return 0;

    // 64-bit arithmetic lets the doubling pass INT_MAX without wrapping. From 16384 with 40000
    // needed, the size goes to 32768 and then 65536. The size > 0 test keeps a zero capacity from
    // looping forever.
    int64_t size = *capacity;
    while (size > 0 && size <= INT_MAX && size < needed) size *= 2;
    if (size >= needed && size <= INT_MAX) {
        // Pointer and capacity change together, and only once the new block exists.
        if (char *grown = resizeBuffer(*buffer, *capacity, static_cast<size_t>(size), wipeOld)) {
            *buffer = grown;
            *capacity = static_cast<int>(size);
            return 0;
        }
    }

    // The first capacity plus whole 8192-byte steps that holds needed, computed at once: two
    // gigabytes are 262144 steps.
    size = *capacity;
    // Rounds the shortfall up to whole steps. From 16384 with 40000 needed, 23616 bytes are
    // missing, which makes 3 steps or 24576 bytes, and the size becomes 40960. A zero capacity
    // stays zero and ends in the failure report.
    if (size > 0)
        size += (int64_t(needed) - size + kLinearGrowth - 1) / kLinearGrowth * kLinearGrowth;
    if (size >= needed && size <= INT_MAX) {
        if (char *grown = resizeBuffer(*buffer, *capacity, static_cast<size_t>(size), wipeOld)) {
            *buffer = grown;
            *capacity = static_cast<int>(size);
            return 0;
        }
    }

    // On failure the old buffer and its capacity are unchanged, so what it holds is still intact.
    reportFailure(conn);
    return -1;
}

// The count stops at the input's end mark. While an InputBoundToMessage lives, that mark is the
// end of the current message, so every get that checks here stops there too.
uint64_t bytesAvailable(const PGconn *conn) {
    return static_cast<uint64_t>(pqInputUnread(conn->input));
}

const unsigned char *cursorBytes(const PGconn *conn) {
    return reinterpret_cast<const unsigned char *>(pqInputCursorBytes(conn->input));
}

// printf's precision is an int; longer traces are cut rather than overflowing it.
int tracePrecision(uint64_t count) {
    return count > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

}  // namespace

// ---- Gets ----

int pqGetByte(char *result, PGconn *conn) {
    if (bytesAvailable(conn) < 1) return -1;
    *result = *pqInputCursorBytes(conn->input);
    pqInputAdvance(conn->input, 1);
    pqTrace(conn, "From backend> %c\n", *result);
    return 0;
}

// Returns -1 for two different reasons: no terminator among the available bytes, or no memory for
// the copy. Only the second sets inputOutOfMemory, and the cursor stays put in both cases.
int pqGetString(TextBuffer *result, PGconn *conn) {
    const char *start = pqInputCursorBytes(conn->input);
    const void *nul = memchr(start, '\0', bytesAvailable(conn));
    if (nul == nullptr) return -1;
    uint64_t length = static_cast<uint64_t>(static_cast<const char *>(nul) - start);
    // The old text is dropped only after the terminator has been found, so a string that is cut
    // short leaves result as it was.
    textBufferReset(result);
    if (textBufferAppendBytes(result, start, length) != 0) {
        conn->inputOutOfMemory = true;
        return -1;
    }
    // The extra 1 passes over the NUL, so an empty string still takes one byte.
    pqInputAdvance(conn->input, static_cast<int>(length) + 1);
    pqTrace(conn, "From backend> \"%s\"\n", result->text);
    return 0;
}

int pqGetBytes(void *result, uint64_t count, PGconn *conn) {
    // This check also bounds count by the buffered bytes, which makes the cast to int below
    // lossless.
    if (bytesAvailable(conn) < count) return -1;
    const char *start = pqInputCursorBytes(conn->input);
    if (count > 0) memcpy(result, start, count);
    pqInputAdvance(conn->input, static_cast<int>(count));
    // start is still valid here, because advancing moves only the cursor and not the bytes.
    pqTrace(conn, "From backend (%lu)> %.*s\n", count, tracePrecision(count), start);
    return 0;
}

int pqGetInt(int32_t *result, uint64_t size, PGconn *conn) {
    const unsigned char *p = cursorBytes(conn);
    int32_t value;
    switch (size) {
        case 2:
            if (bytesAvailable(conn) < 2) return -1;
            // Two-byte values are not sign-extended: FF FF reads as 65535, whereas four bytes of
            // FF read as -1.
            value = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | p[1]);
            break;
        case 4:
            if (bytesAvailable(conn) < 4) return -1;
            value = static_cast<int32_t>(pqLoadBigEndian32(p));
            break;
        default:
            // An unsupported size gives the same -1 as short input, with the cursor unmoved; only
            // the notice tells them apart.
            pqEmitLocalNotice(&conn->noticeHandlers, "integer of size %lu not supported by pqGetInt",
                              size);
            return -1;
    }
    pqInputAdvance(conn->input, static_cast<int>(size));
    *result = value;
    pqTrace(conn, "From backend (#%lu)> %d\n", size, value);
    return 0;
}

int pqGetInt64(int64_t *result, PGconn *conn) {
    if (bytesAvailable(conn) < 8) return -1;
    const unsigned char *p = cursorBytes(conn);
    // The high word comes first: 00 00 00 01 00 00 00 02 reads as 4294967298.
    uint64_t value = (static_cast<uint64_t>(pqLoadBigEndian32(p)) << 32) | pqLoadBigEndian32(p + 4);
    pqInputAdvance(conn->input, 8);
    *result = static_cast<int64_t>(value);
    pqTrace(conn, "From backend (#8)> %lld\n", static_cast<long long>(*result));
    return 0;
}

// ---- Puts ----

int pqAppendMessageBytes(const void *bytes, uint64_t count, PGconn *conn) {
    // Comparing against the room left below INT_MAX avoids a sum that could overflow, and it makes
    // the narrowing casts below lossless.
    if (count > static_cast<uint64_t>(INT_MAX - conn->sendMessageEnd)) {
        pqReportOutputBufferMemory(conn);
        return -1;
    }
    uint64_t needed = static_cast<uint64_t>(conn->sendMessageEnd) + count;
    if (needed > static_cast<uint64_t>(conn->sendCapacity) &&
        pqReserveSendSpace(static_cast<int32_t>(needed), conn) != 0)
        return -1;
    // The destination is computed after the reserve, which may have moved sendBuffer. For the same
    // reason bytes must not point into the output buffer.
    if (count > 0) memcpy(conn->sendBuffer + conn->sendMessageEnd, bytes, count);
    // Only sendMessageEnd moves. The bytes join the pending output when pqEndMessage advances
    // sendPending.
    conn->sendMessageEnd = static_cast<int>(needed);
    return 0;
}

int pqPutByte(char c, PGconn *conn) {
    if (pqAppendMessageBytes(&c, 1, conn) != 0) return -1;
    if (conn->traceStream == nullptr) return 0;
    if (pqTraceMasksBody(conn))
        pqTrace(conn, "To backend> %c\n", '*');
    else
        pqTrace(conn, "To backend> %c\n", c);
    return 0;
}

int pqPutString(const char *string, PGconn *conn) {
    // The terminating NUL is sent as part of the string, which is what pqGetString looks for.
    if (pqAppendMessageBytes(string, strlen(string) + 1, conn) != 0) return -1;
    if (conn->traceStream == nullptr) return 0;
    pqTrace(conn, "To backend> '%s'\n", pqTraceMasksBody(conn) ? kTraceMask : string);
    return 0;
}

int pqPutBytes(const void *bytes, uint64_t count, PGconn *conn) {
    if (pqAppendMessageBytes(bytes, count, conn) != 0) return -1;
    if (conn->traceStream == nullptr) return 0;
    if (pqTraceMasksBody(conn))
        pqTrace(conn, "To backend> %s\n", kTraceMask);
    else
        pqTrace(conn, "To backend> %.*s\n", tracePrecision(count), static_cast<const char *>(bytes));
    return 0;
}

int pqPutInt(int32_t value, uint64_t size, PGconn *conn) {
    unsigned char bytes[4];
    // Working on the unsigned bits keeps the shifts well defined for negative values.
    uint32_t bits = static_cast<uint32_t>(value);
    switch (size) {
        case 2:
            // Only the low 16 bits are sent, with no range check: 70000 goes out as 4464.
            bytes[0] = static_cast<unsigned char>(bits >> 8);
            bytes[1] = static_cast<unsigned char>(bits);
            break;
        case 4:
            pqStoreBigEndian32(bytes, bits);
            break;
        default:
            pqEmitLocalNotice(&conn->noticeHandlers, "integer of size %lu not supported by pqPutInt",
                              size);
            return -1;
    }
    if (pqAppendMessageBytes(bytes, size, conn) != 0) return -1;
    if (conn->traceStream == nullptr) return 0;
    if (pqTraceMasksBody(conn))
        pqTrace(conn, "To backend (%lu#)> %s\n", size, kTraceMask);
    else
        pqTrace(conn, "To backend (%lu#)> %d\n", size, value);
    return 0;
}

int pqPutInt64(int64_t value, PGconn *conn) {
    unsigned char bytes[8];
    uint64_t bits = static_cast<uint64_t>(value);
    pqStoreBigEndian32(bytes, static_cast<uint32_t>(bits >> 32));
    pqStoreBigEndian32(bytes + 4, static_cast<uint32_t>(bits));
    return pqAppendMessageBytes(bytes, 8, conn);
}

// ---- Framing ----

int pqBeginMessage(char type, PGconn *conn) {
    // With sendPending at 100, a typed message has its length word at 101 and its body from 105.
    // Type 0 means no type byte, so they start at 100 and 104. Starting from sendPending also
    // overwrites a message that was begun but never ended.
    int lengthOffset = conn->sendPending + (type != 0 ? 1 : 0);
    if (pqReserveSendSpace(lengthOffset + 4, conn) != 0) return -1;
    if (type != 0) conn->sendBuffer[conn->sendPending] = type;
    conn->sendLengthOffset = lengthOffset;
    conn->sendMessageEnd = lengthOffset + 4;
    conn->sendMessageType = type;
    if (conn->traceStream != nullptr) pqTrace(conn, "To backend> Msg %c\n", type != 0 ? type : ' ');
    return 0;
}

void pqEndMessage(PGconn *conn) {
    // The traced length includes the type byte: a typed message with a 10-byte body shows 15 here,
    // while its length word holds 14.
    pqTrace(conn, "To backend> Msg complete, length %u\n",
            static_cast<unsigned>(conn->sendMessageEnd - conn->sendPending));
    // The length word counts itself and the body, not the type byte.
    pqStoreBigEndian32(conn->sendBuffer + conn->sendLengthOffset,
                       static_cast<uint32_t>(conn->sendMessageEnd - conn->sendLengthOffset));
    // From here on the message counts as pending output, and the next one starts behind it.
    conn->sendPending = conn->sendMessageEnd;
    conn->sendMessageType = 0;
}

int pqPutMessage(char type, const void *body, uint64_t length, PGconn *conn) {
    if (conn->traceStream != nullptr || type == 0) {
        // If the body cannot be appended, sendPending has not moved, so the partial message never
        // becomes pending.
        if (pqBeginMessage(type, conn) != 0 || pqPutBytes(body, length, conn) != 0) return -1;
        pqEndMessage(conn);
        return 0;
    }
    // The path of a stream of small messages (COPY data line by line): no call per field.
    int start = conn->sendPending;
    if (length > static_cast<uint64_t>(INT_MAX - 5 - start)) {
        pqReportOutputBufferMemory(conn);
        return -1;
    }
    int end = start + 5 + static_cast<int>(length);
    if (end > conn->sendCapacity && pqReserveSendSpace(end, conn) != 0) return -1;
    // Taken only after the reserve, since growth can replace the block.
    char *p = conn->sendBuffer + start;
    p[0] = type;
    pqStoreBigEndian32(p + 1, static_cast<uint32_t>(length + 4));
    if (length > 0) memcpy(p + 5, body, length);
    // Leaves the framing fields as pqBeginMessage and pqEndMessage would, so both paths can be
    // mixed freely.
    conn->sendLengthOffset = start + 1;
    conn->sendPending = conn->sendMessageEnd = end;
    conn->sendMessageType = 0;
    return 0;
}

// ---- Growth ----

int pqReserveSendSpace(int32_t needed, PGconn *conn) {
    // needed is the total size counted from the start of the buffer, not the extra room wanted.
    return growBuffer(&conn->sendBuffer, &conn->sendCapacity, needed, conn,
                      pqReportOutputBufferMemory, true);
}

int pqReserveRecvSpace(int32_t needed, PGconn *conn) {
    // Growth may move the data, so pointers from pqInputCursorBytes must be fetched again
    // afterwards; the offsets in InputBuffer stay valid.
    return growBuffer(&conn->input->data, &conn->input->capacity, needed, conn,
                      pqReportInputBufferMemory, false);
}

// Called directly by the overflow checks and through growBuffer, so both kinds of failure give the
// same text.
void pqReportOutputBufferMemory(PGconn *conn) {
    textBufferFormat(&conn->errorText, "cannot allocate memory for output buffer\n");
}

void pqReportInputBufferMemory(PGconn *conn) {
    textBufferFormat(&conn->errorText, "cannot allocate memory for input buffer\n");
}
