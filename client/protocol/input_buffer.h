// The connection's input: the bytes received from the server and the cursors the readers
// parse them with. The I/O layer fills it (pqInputFeed, or a writable tail it reads into and
// then commits); the readers frame one message at a time (pqInputNextMessage), read its body
// with the typed gets of message_buffer.h and consume it (pqInputFinishMessage). Nothing here
// touches a socket, so a test or a fuzz harness can feed the parser bytes directly.
#pragma once

#include <cstddef>
#include <cstdint>

struct PGconn;

// Offsets into data, with 0 <= messageStart <= cursor <= end <= capacity. Between a complete
// message framed by pqInputNextMessage and its consumption (inMessage) messageEnd is one past
// that message; while it is set the bytes do not move, so nothing a reader computed from
// them goes stale.
struct InputBuffer {
    char *data;
    int capacity;
    int messageStart;  // first byte not yet consumed: the start of the message being parsed
    int cursor;        // parse position; the gets advance it
    int end;           // one past the last byte received
    int messageEnd;
    bool inMessage;
};

// How pqInputNextMessage checks the length word.
enum InputLimits : int {
    // The dispatcher's rules: a length of 3 or less, or one above 30000 for a type that may
    // not be long, means lost synchronization; room is made for a message not yet complete.
    INPUT_LIMITS_PROTOCOL = 0,
    // The COPY data readers: only a length of 3 or less means lost synchronization.
    INPUT_LIMITS_COPY_DATA = 1,
};

// ---- Lifecycle ----

// An empty input of `capacity` bytes; NULL when out of memory.
[[nodiscard]] InputBuffer *pqNewInputBuffer(int capacity);
void pqFreeInputBuffer(InputBuffer *in);
// Drops every buffered byte (a closed or replaced socket); the allocation stays.
void pqInputReset(InputBuffer *in);

// ---- Filling ----

// Appends bytes as if they had just been received: consumed input is discarded first, and
// the buffer grows as needed. 0, or -1 with "cannot allocate memory for input buffer\n".
[[nodiscard]] int pqInputFeed(PGconn *conn, const void *bytes, size_t length);
// Moves the unconsumed bytes to the front and discards the consumed ones; does nothing while
// a message is being parsed. Called only by whoever fills the buffer, before it reads.
void pqInputCompact(InputBuffer *in);
// (pqReserveRecvSpace in message_buffer.h grows the buffer by the same rule as the output.)
// Doubles a buffer that the last read filled to its last byte, up to `limit` bytes: a server
// that sends faster than the parser takes in then arrives in fewer, larger reads. 0 when it
// grew, -1 when it did not (not full, at the limit or no memory; the buffer works on as it is).
[[nodiscard]] int pqInputGrowWhenFull(InputBuffer *in, int limit);
// The free space after the received bytes, and the count of bytes a read put there.
inline char *pqInputTail(InputBuffer *in) { return in->data + in->end; }
inline int pqInputTailRoom(const InputBuffer *in) { return in->capacity - in->end; }
inline void pqInputCommit(InputBuffer *in, int count) { in->end += count; }

// ---- Reading ----

// Bytes between the cursor and the end of the received input.
inline int pqInputUnread(const InputBuffer *in) { return in->end - in->cursor; }
// Bytes not yet consumed.
inline int pqInputUnconsumed(const InputBuffer *in) { return in->end - in->messageStart; }
inline const char *pqInputCursorBytes(const InputBuffer *in) { return in->data + in->cursor; }
// Passes over count bytes of the current message without reading them.
inline void pqInputAdvance(InputBuffer *in, int count) { in->cursor += count; }

// ---- Framing ----

// Frames the message at the front of the input. 1 when it is wholly buffered: *type and
// *body (the body length) are set, the cursor is just behind the 5-byte header and the
// message stays current until pqInputFinishMessage, pqInputSkipMessage or pqInputRewind.
// 0 when more input is needed. -1 after lost synchronization: the error result is made,
// queryState is QUERY_READY, connState CONN_FAILED, the input is emptied and
// closeSocketPending is set for the layer that owns the socket.
[[nodiscard]] int pqInputNextMessage(PGconn *conn, char *type, int *body,
                                     InputLimits limits = INPUT_LIMITS_PROTOCOL);
// Consumes the current message: 0 when the reads stopped exactly at its end, -1 when they
// did not (the message is passed over by its length all the same).
[[nodiscard]] int pqInputFinishMessage(InputBuffer *in);
// Passes over the current message by its length, wherever the reads stopped.
void pqInputSkipMessage(InputBuffer *in);
// Moves the cursor to the end of the current message (the rest of its body is passed over).
inline void pqInputSkipToMessageEnd(InputBuffer *in) { in->cursor = in->messageEnd; }
// Leaves the current message unconsumed: the cursor goes back to the first unconsumed byte,
// where the next reader starts again.
void pqInputRewind(InputBuffer *in);

// Reads that take bytes from the front without a message header (the one-byte negotiation
// answers) start with pqInputRewind and end with pqInputConsume, which consumes everything
// up to the cursor.
void pqInputConsume(InputBuffer *in);
// For a reader that frames by its own rules: the message at the front, whose length word it
// has just read, counts `length` bytes after its type byte. 1 when it is wholly buffered (it
// becomes the current message), 0 when more input is needed (room for it is made), -1 when
// the buffer cannot hold it ("cannot allocate memory for input buffer\n").
[[nodiscard]] int pqInputAwaitMessage(PGconn *conn, int32_t length);

// While it lives the reads stop at the end of the current message, so that contents that
// run past the length word fail instead of taking bytes of the next message.
class InputBoundToMessage {
  public:
    explicit InputBoundToMessage(InputBuffer *in) : in_(in), end_(in->end) { in->end = in->messageEnd; }
    ~InputBoundToMessage() { in_->end = end_; }
    InputBoundToMessage(const InputBoundToMessage &) = delete;
    InputBoundToMessage &operator=(const InputBoundToMessage &) = delete;

  private:
    InputBuffer *in_;
    int end_;
};
