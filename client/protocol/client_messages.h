// Encoders for the messages the client sends once it is connected, and for the cancel request
// that travels on a connection of its own. Each encoder appends one complete message to the
// output buffer and sends nothing: the command, COPY and pipeline calls decide when the
// pending output goes out. The start-up packet body is built by startup_packet.h.
#pragma once

#include <cstdint>

#include "zembra_client.h"

struct PGconn;

// Every encoder returns 0, or -1 when the output buffer cannot grow (text in errorText); a
// message it could not complete is left under construction and never becomes pending.

// 'Q': the statement text with its NUL.
[[nodiscard]] int pqPutQueryMessage(PGconn *conn, const char *query);
// 'P': statement name, statement text, int16 n and n int32 type ids (the low 32 bits of each
// id), or int16 0 when no types are given.
[[nodiscard]] int pqPutParseMessage(PGconn *conn, const char *statementName, const char *query,
                                    int paramCount, const uint64_t *paramTypes);
// 'B' for the unnamed portal: statement name; int16 n and n format codes, or int16 0 without
// formats; int16 paramCount and, when types are given, paramCount int32 type ids; each value
// as int32 -1 for NULL or int32 length and its bytes; int16 1 and the result format code.
// Values are NUL-terminated texts without a lengths array; with pieceCounts, values[i] is an
// array of pieceCounts[i] pointers with pieceLengths[i] their lengths (no piece: NULL).
[[nodiscard]] int pqPutBindMessage(PGconn *conn, const char *statementName, int paramCount,
                                   const uint64_t *paramTypes, const char *const *values,
                                   const int *lengths, const int *pieceCounts,
                                   const int *const *pieceLengths, const int *formats,
                                   int resultFormat);
// 'D' and 'C': the kind byte ('S' statement, 'P' portal) and the name (NULL: the unnamed one).
[[nodiscard]] int pqPutDescribeMessage(PGconn *conn, char kind, const char *name);
[[nodiscard]] int pqPutCloseMessage(PGconn *conn, char kind, const char *name);
// 'E': portal name and int32 row limit (0: no limit).
[[nodiscard]] int pqPutExecuteMessage(PGconn *conn, const char *portal, int32_t rowLimit);
// Messages with an empty body: 'S' sync, 'H' flush request, 'X' terminate.
[[nodiscard]] int pqPutSyncMessage(PGconn *conn);
[[nodiscard]] int pqPutFlushMessage(PGconn *conn);
[[nodiscard]] int pqPutTerminateMessage(PGconn *conn);
// 'd': the data bytes as given; 'c': empty; 'f': the reason text with its NUL.
[[nodiscard]] int pqPutCopyDataMessage(PGconn *conn, const void *data, uint64_t length);
[[nodiscard]] int pqPutCopyDoneMessage(PGconn *conn);
[[nodiscard]] int pqPutCopyFailMessage(PGconn *conn, const char *reason);
// 'F': int32 function id, int16 1 and int16 1 (binary arguments), int16 argument count, per
// argument int32 length (-1: NULL) and the value (an integer of 2 or 4 bytes, or the bytes),
// then int16 1 (binary result).
[[nodiscard]] int pqPutFunctionCallMessage(PGconn *conn, int functionId, const FunctionArg *args,
                                           int argCount);
// '_': the information request, int32 word1, int32 word2 and an int64 value.
[[nodiscard]] int pqPutInfoRequestMessage(PGconn *conn, int32_t word1, int32_t word2,
                                          int64_t value);

// The cancel request: 16 bytes without type byte, all big-endian int32: the length 16, the
// request code, the server process id and the cancel key.
inline constexpr int pqCancelRequestLength = 16;
// 1234 in the high 16 bits, 5678 in the low 16 bits.
inline constexpr int32_t pqCancelRequestCode = (1234 << 16) | 5678;
// Writes the request into packet; touches nothing else, so it may run in a signal handler.
void pqEncodeCancelRequest(unsigned char packet[pqCancelRequestLength], int32_t serverPid,
                           int32_t cancelKey);
