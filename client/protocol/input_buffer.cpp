// The connection's input buffer and its framing: every reader of server messages takes them
// through here, and only the code that fills the buffer compacts it, never while a message is
// being parsed (offsets a reader holds would otherwise point at other bytes).
#include "protocol/input_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "protocol/byte_order.h"
#include "protocol/dispatch.h"
#include "protocol/message_buffer.h"

namespace {

// Only these types may carry a length word above kLongMessageLimit; for any other type such a
// length means the stream is out of step.
constexpr int kLongMessageLimit = 30000;
constexpr int kHeaderLength = 5;  // type byte and length word

bool mayBeLong(char type)
{
    switch (type) {
    case 'T': case 'D': case 'd': case 'V': case 't': case 'E': case 'N': case 'A': case 'm':
    case 'O':
        return true;
    default:
        return false;
    }
}

}  // namespace

InputBuffer *pqNewInputBuffer(int capacity)
{
    auto *in = static_cast<InputBuffer *>(calloc(1, sizeof(InputBuffer)));
    if (in == nullptr)
        return nullptr;
    in->data = static_cast<char *>(malloc(static_cast<size_t>(capacity)));
    if (in->data == nullptr) {
        free(in);
        return nullptr;
    }
    in->capacity = capacity;
    return in;
}

void pqFreeInputBuffer(InputBuffer *in)
{
    if (in == nullptr)
        return;
    free(in->data);
    free(in);
}

void pqInputReset(InputBuffer *in)
{
    in->messageStart = in->cursor = in->end = in->messageEnd = 0;
    in->inMessage = false;
}

void pqInputCompact(InputBuffer *in)
{
    if (in->inMessage)
        return;
    if (in->messageStart < in->end) {
        if (in->messageStart > 0) {
            memmove(in->data, in->data + in->messageStart,
                    static_cast<size_t>(in->end - in->messageStart));
            in->end -= in->messageStart;
            in->cursor -= in->messageStart;
            in->messageStart = 0;
        }
    } else {
        in->messageStart = in->cursor = in->end = 0;
    }
}

int pqInputFeed(PGconn *conn, const void *bytes, size_t length)
{
    InputBuffer *in = conn->input;
    pqInputCompact(in);
    if (length > static_cast<size_t>(INT_MAX - in->end)) {
        pqReportInputBufferMemory(conn);
        return -1;
    }
    int needed = in->end + static_cast<int>(length);
    if (needed > in->capacity && pqReserveRecvSpace(needed, conn) != 0)
        return -1;
    if (length > 0)
        memcpy(in->data + in->end, bytes, length);
    in->end = needed;
    return 0;
}

int pqInputGrowWhenFull(InputBuffer *in, int limit)
{
    if (in->end != in->capacity || in->capacity >= limit)
        return -1;
    auto *grown = static_cast<char *>(realloc(in->data, static_cast<size_t>(in->capacity) * 2));
    if (grown == nullptr)
        return -1;
    in->data = grown;
    in->capacity *= 2;
    return 0;
}

int pqInputNextMessage(PGconn *conn, char *type, int *body, InputLimits limits)
{
    InputBuffer *in = conn->input;
    in->cursor = in->messageStart;
    in->inMessage = false;
    int32_t length;
    if (conn->traceStream == nullptr && in->end - in->cursor >= kHeaderLength) {
        // The common case without a trace: read the header in place.
        *type = in->data[in->cursor];
        length = static_cast<int32_t>(pqLoadBigEndian32(in->data + in->cursor + 1));
        in->cursor += kHeaderLength;
    } else if (pqGetByte(type, conn) != 0 || pqGetInt(&length, 4, conn) != 0) {
        return 0;
    }
    if (length <= 3 ||
        (limits == INPUT_LIMITS_PROTOCOL && length > kLongMessageLimit && !mayBeLong(*type))) {
        pqAbortOnDesync(conn, *type, length);
        return -1;
    }
    *body = length - 4;
    int64_t needed = int64_t(in->cursor) + *body;
    if (needed <= in->end) {
        in->messageEnd = static_cast<int>(needed);
        in->inMessage = true;
        return 1;
    }
    if (limits != INPUT_LIMITS_PROTOCOL)
        return 0;
    // Make room for the whole message so that the next receive can complete it. That receive
    // first moves the unread input to the front of the buffer, so the message needs room
    // from its own start, not from where it sits now: reserving from the current offset
    // would double the buffer each time a message straddles its end, up to megabytes for a
    // stream of short rows.
    needed -= in->messageStart;
    if (needed > INT32_MAX || pqReserveRecvSpace(static_cast<int32_t>(needed), conn) != 0) {
        pqAbortOnDesync(conn, *type, *body);
        return -1;
    }
    return 0;
}

int pqInputFinishMessage(InputBuffer *in)
{
    int rc = in->cursor == in->messageEnd ? 0 : -1;
    pqInputSkipMessage(in);
    return rc;
}

void pqInputSkipMessage(InputBuffer *in)
{
    in->messageStart = in->cursor = in->messageEnd;
    in->inMessage = false;
}

void pqInputRewind(InputBuffer *in)
{
    in->cursor = in->messageStart;
    in->inMessage = false;
}

void pqInputConsume(InputBuffer *in)
{
    in->messageStart = in->cursor;
}

int pqInputAwaitMessage(PGconn *conn, int32_t length)
{
    InputBuffer *in = conn->input;
    int64_t end = int64_t(in->messageStart) + 1 + length;
    if (end <= in->end) {
        in->messageEnd = static_cast<int>(end);
        in->inMessage = true;
        return 1;
    }
    if (end > INT32_MAX) {
        // Beyond any buffer size: fails as the buffer growth would, with its text.
        pqReportInputBufferMemory(conn);
        return -1;
    }
    return pqReserveRecvSpace(static_cast<int32_t>(end - in->messageStart), conn) == 0 ? 0 : -1;
}
