// The connection's input and output buffers: typed gets that read complete values at the parse
// cursor, typed puts that append to the message under construction, message framing (type
// byte and length word) and buffer growth. Nothing here sends: completed messages wait in the
// output buffer for the layers above, which decide when to send.
#pragma once

#include <cstdint>

#include "core/text_buffer.h"

struct PGconn;

// Every call returns 0 on success and -1 on failure unless stated otherwise.
//
// Gets read at the input's cursor (protocol/input_buffer.h) and advance it. Too few buffered
// bytes give -1 with no error text and the cursor unchanged: the caller waits for more input
// and parses the message again from its start.

[[nodiscard]] int pqGetByte(char *result, PGconn *conn);
// Bytes up to a NUL, into *result (reset first) without the NUL; the cursor moves past it.
[[nodiscard]] int pqGetString(TextBuffer *result, PGconn *conn);
[[nodiscard]] int pqGetBytes(void *result, uint64_t count, PGconn *conn);
// size 2: an unsigned 16-bit value (0..65535); size 4: a signed 32-bit value. Other sizes
// raise a local notice and return -1 without reading.
[[nodiscard]] int pqGetInt(int32_t *result, uint64_t size, PGconn *conn);
// Two 32-bit words, high word first.
[[nodiscard]] int pqGetInt64(int64_t *result, PGconn *conn);

// Puts append at sendMessageEnd, growing the output buffer; they fail only when it cannot
// grow (text in errorText) or, for pqPutInt, on a size other than 2 or 4 (local notice).

[[nodiscard]] int pqPutByte(char c, PGconn *conn);
// The string and its NUL.
[[nodiscard]] int pqPutString(const char *string, PGconn *conn);
[[nodiscard]] int pqPutBytes(const void *bytes, uint64_t count, PGconn *conn);
// size 2: the low 16 bits; size 4: all 32 bits; big-endian.
[[nodiscard]] int pqPutInt(int32_t value, uint64_t size, PGconn *conn);
// High 32 bits, then low 32 bits.
[[nodiscard]] int pqPutInt64(int64_t value, PGconn *conn);
// Raw append without a trace line; the other puts are built on it.
[[nodiscard]] int pqAppendMessageBytes(const void *bytes, uint64_t count, PGconn *conn);

// Framing. A message starts at sendPending: the type byte (none when type is 0), then a
// length word filled in by pqEndMessage, which counts itself and the body.
[[nodiscard]] int pqBeginMessage(char type, PGconn *conn);
// Completes the message: it joins the pending output, which goes out with the next flush.
void pqEndMessage(PGconn *conn);
// A whole message of one body at once: as pqBeginMessage, pqPutBytes and pqEndMessage (the
// same bytes and trace lines), in one append when no trace is written. -1 when the buffer
// cannot grow.
[[nodiscard]] int pqPutMessage(char type, const void *body, uint64_t length, PGconn *conn);

// Grow a buffer to at least `needed` bytes in total (doubling, then 8192-byte steps).
// On failure: "cannot allocate memory for output buffer\n" / "... input buffer\n", buffer
// unchanged.
[[nodiscard]] int pqReserveSendSpace(int32_t needed, PGconn *conn);
[[nodiscard]] int pqReserveRecvSpace(int32_t needed, PGconn *conn);
// Replace conn->errorText with those texts, for a buffer that would outgrow its size type.
void pqReportOutputBufferMemory(PGconn *conn);
void pqReportInputBufferMemory(PGconn *conn);
