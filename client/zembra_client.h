/*
 * zembra_client.h — the public interface of the Zembra client library:
 * connections, commands and results, COPY, cancellation and the password-expiry
 * prompt. Only the calls marked PQ_EXPORT are exported from libzembra_client.so.
 */
#ifndef ZEMBRA_CLIENT_H
#define ZEMBRA_CLIENT_H

#include <stdio.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define PQ_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opaque objects (their fields live in the internal headers) ---- */

typedef struct PGconn PGconn;
typedef struct PGqueryResult PGqueryResult;
typedef struct CancelHandle CancelHandle;

/* The password limits sent with an expired-password request, in wire order, each a
   signed 64-bit value (a minimum of zero or less never fails). */
struct PasswordPolicy {
    int64_t maxLength;    /* at most this many characters */
    int64_t minLength;    /* at least this many characters */
    int64_t minLetters;   /* letters */
    int64_t minLowercase; /* lowercase letters */
    int64_t minUppercase; /* uppercase letters */
    int64_t minDigits;    /* digits 0-9 */
    int64_t minSymbols;   /* neither letters nor digits */
};

/* ---- Enumerations ---- */

/* Connection state (PQconnectionState). Value 6 is not assigned. */
typedef enum ConnState {
    CONN_READY = 0,
    CONN_FAILED = 1,
    CONN_CONNECTING = 2,
    CONN_CONNECTED = 3,
    CONN_AWAITING_AUTH = 4,
    CONN_AWAITING_READY = 5,
    CONN_TLS_NEGOTIATION = 7,
    CONN_LB_NEGOTIATION = 8,
    CONN_NEXT_ADDRESS = 9,
    CONN_BAD_OPTIONS = 10
} ConnState;

/* Outcome of one connection or handshake step: what the step waits for next. */
typedef enum PollResult {
    POLL_FAILED = 0,
    POLL_READ = 1,
    POLL_WRITE = 2,
    POLL_DONE = 3
} PollResult;

/* State of the query exchange on a connection. */
typedef enum QueryState {
    QUERY_IDLE = 0,
    QUERY_BUSY = 1,
    QUERY_COPY_MESSAGE = 2,
    QUERY_READY = 3,
    QUERY_COPY_IN = 4,
    QUERY_COPY_OUT = 5
} QueryState;

/* Kind of the command in progress on a connection. */
typedef enum QueryKind {
    KIND_SIMPLE = 0,
    KIND_EXTENDED = 1,
    KIND_PREPARE = 2,
    KIND_DESCRIBE = 3,
    KIND_BULK_LOAD = 4,
    KIND_INFO_REQUEST = 5
} QueryKind;

/* Result status; the values index the table of PQstatusName. */
typedef enum ExecStatusType {
    PGRES_EMPTY_QUERY = 0,
    PGRES_COMMAND_OK = 1,
    PGRES_TUPLES_OK = 2,
    PGRES_COPY_OUT = 3,
    PGRES_COPY_IN = 4,
    PGRES_COPY_MESSAGE = 5,
    PGRES_PARTIAL_RESULT = 6,
    PGRES_FINAL_RESULT = 7,
    PGRES_BAD_RESPONSE = 8,
    PGRES_NONFATAL_ERROR = 9,
    PGRES_FATAL_ERROR = 10,
    PGRES_PIPELINE_SYNC = 11,   /* pipeline mode: the end of a segment (its sync point) */
    PGRES_PIPELINE_ABORTED = 12 /* pipeline mode: skipped after an earlier error */
} ExecStatusType;

/* Authentication request codes sent by the server ('R' messages); any other
   code, 1 included, is an unknown method. */
typedef enum AuthRequestCode {
    AUTH_CODE_OK = 0,
    AUTH_CODE_KERBEROS5 = 2,
    AUTH_CODE_CLEARTEXT = 3,
    AUTH_CODE_CRYPT = 4,
    AUTH_CODE_MD5 = 5,
    AUTH_CODE_SCM_CREDENTIALS = 6,
    AUTH_CODE_GSS = 7,
    AUTH_CODE_GSS_CONTINUE = 8,
    AUTH_CODE_PASSWORD_EXPIRED = 9,
    AUTH_CODE_PASSWORD_CHANGED = 10,
    AUTH_CODE_PASSWORD_GRACE = 11,
    AUTH_CODE_SHA512 = 0x10000,     /* 65536 */
    AUTH_CODE_MD5_ALT = 0x10005,    /* 65541 */
    AUTH_CODE_SHA512_ALT = 0x10200  /* 66048 */
} AuthRequestCode;

/* Kind of a bulk-load (COPY LOCAL) message, as held in a PGRES_COPY_MESSAGE
   result (PQcopyMessageType). The display name of each kind is in the comment. */
typedef enum BulkMessageKind {
    BULK_FIRST_MESSAGE = 0,        /* "FirstMessage" */
    BULK_ERROR_MSG = 1,            /* "ErrorMsg" */
    BULK_NOTICE_MSG = 2,           /* "NoticeMsg" */
    BULK_LOAD_START = 3,           /* "LoadStart" */
    BULK_END_OF_BATCH = 4,         /* "EndofBatch": 'J' during a bulk load */
    BULK_END_OF_LOAD = 5,          /* "EndofLoad": 'c' during a bulk load */
    BULK_LOAD_DATA = 6,            /* "LoadData" */
    BULK_LOAD_DONE = 7,            /* "LoadDone" */
    BULK_NO_DATA = 8,              /* "NoData" */
    BULK_INITIATE_STDIN_LOAD = 9,  /* "InitiateStdinLoad": 'G' during a bulk load */
    BULK_WRITE_FILE = 10,          /* "WriteFile": 'O' */
    BULK_LOAD_NEW_FILE = 11,       /* "LoadNewFile": 'H' */
    BULK_VERIFY_LOAD_FILES = 12,   /* "VerifyLoadFiles": 'F' */
    BULK_LAST_MESSAGE = 13         /* "LastMessage": the result holds no bulk-load message */
} BulkMessageKind;

/* ---- Callback types ---- */

/* Receives every notice as a PGRES_NONFATAL_ERROR result, which is freed when
   the call returns; the receiver must not keep it. */
typedef void (*PQnoticeReceiver)(void *arg, const PGqueryResult *res);
/* Prints the complete text of a notice (called by the default receiver). */
typedef void (*PQnoticePrinter)(void *arg, const char *message);

/* One column value handed to a row callback: length -1 means NULL; data is
   followed by a NUL byte and is valid only during the callback. */
typedef struct RowValue {
    int length;
    char *data;
} RowValue;

/* Called once per data row instead of storing the row in the result. */
typedef void (*PQrowCallback)(void *arg, const RowValue *values, int columnCount);

/* Process-wide lock hook: called with 1 to acquire, 0 to release. */
typedef void (*PQlockHook)(int acquire);

/* ---- Public structures ---- */

/* One row of a connection option array; an optionName of NULL ends the array.
   Only the value strings are owned by the array (free it with PQfreeOptions). */
typedef struct ConnOption {
    const char *optionName;
    const char *primaryEnv;     /* ZEMSH_ variable, consulted first */
    const char *fallbackEnv;    /* PG variable, consulted when primaryEnv is unset */
    const char *builtinDefault; /* compiled default or NULL */
    char *value;                /* current value (owned heap string) or NULL */
    const char *displayLabel;
    const char *displayFlag;    /* "", "*" (password) or "D" (debug options) */
    int displayWidth;
} ConnOption;

/* One asynchronous notification; the record and both texts are one heap block,
   released with PQfreeNotification. */
typedef struct Notification {
    char *channel;
    int serverPid;
    char *payload;
    struct Notification *next;
} Notification;

/* Notice callbacks of a connection, copied into every result it creates. */
typedef struct NoticeHandlers {
    PQnoticeReceiver receiver;
    void *receiverArg;
    PQnoticePrinter printer;
    void *printerArg;
} NoticeHandlers;

/* One argument of PQcallFunction: length -1 is a NULL argument; with isInteger
   set, value.integer is sent as an integer of 'length' (2 or 4) bytes, otherwise
   'length' bytes are sent from value.pointer. */
typedef struct FunctionArg {
    int length;
    int isInteger;
    union {
        const void *pointer;
        int integer;
    } value;
} FunctionArg;

/* ---- Library version ---- */

/* The library's version as "major.minor.patch", a static string. */
PQ_EXPORT const char *PQlibraryVersion(void);
/* The same version as one number: major * 10000 + minor * 100 + patch (1.2.3 is 10203). */
PQ_EXPORT int PQlibraryVersionNumber(void);

/* ---- Connection options ---- */

PQ_EXPORT ConnOption *PQconnectionDefaults(void);
PQ_EXPORT void PQfreeOptions(ConnOption *options);

/* ---- Opening, restarting and closing connections ---- */

PQ_EXPORT PGconn *PQopen(const char *conninfo);
PQ_EXPORT PGconn *PQopenAsync(const char *conninfo);
PQ_EXPORT PGconn *PQopenLabeled(const char *conninfo, const char *clientType,
                                const char *clientVersion, const char *clientLabel);
PQ_EXPORT PGconn *PQopenLabeledAsync(const char *conninfo, const char *clientType,
                                     const char *clientVersion, const char *clientLabel);
PQ_EXPORT PGconn *PQopenFromParams(const char *host, const char *port, const char *options,
                                   const char *tty, const char *dbname, const char *user,
                                   const char *password, const char *clientType,
                                   const char *clientVersion);
PQ_EXPORT PGconn *PQprepareFromParams(const char *host, const char *port, const char *options,
                                      const char *tty, const char *dbname, const char *user,
                                      const char *password, const char *sslmode);
PQ_EXPORT int PQcompleteOpen(PGconn *conn);
PQ_EXPORT PollResult PQconnectStep(PGconn *conn);
/* Waits for a connection started without waiting (PQopenAsync, PQopenLabeledAsync,
   PQreconnectAsync) as PQopen does, for at most milliseconds: next is what the last step
   returned (POLL_WRITE right after the start). POLL_DONE when ready, POLL_FAILED when the
   attempt failed (its connect_timeout, counted from the start, gives "timeout expired\n"),
   or POLL_READ or POLL_WRITE when the time ran out or a signal came first: call again with
   that. */
PQ_EXPORT PollResult PQconnectWait(PGconn *conn, PollResult next, int milliseconds);
PQ_EXPORT void PQreconnect(PGconn *conn);
PQ_EXPORT int PQreconnectAsync(PGconn *conn);
PQ_EXPORT void PQdisconnect(PGconn *conn);

/* ---- Connection accessors ---- */

PQ_EXPORT char *PQdatabaseName(const PGconn *conn);
PQ_EXPORT char *PQuserName(const PGconn *conn);
PQ_EXPORT char *PQpasswordOf(const PGconn *conn);
PQ_EXPORT char *PQhostOf(const PGconn *conn);
PQ_EXPORT char *PQportOf(const PGconn *conn);
PQ_EXPORT char *PQttyOf(const PGconn *conn);
PQ_EXPORT char *PQserverOptionsOf(const PGconn *conn);
PQ_EXPORT ConnState PQconnectionState(const PGconn *conn);
PQ_EXPORT int PQtransactionState(const PGconn *conn);
PQ_EXPORT char *PQserverParameter(const PGconn *conn, const char *name);
PQ_EXPORT int PQprotocolMajor(const PGconn *conn);
PQ_EXPORT int PQserverVersionNumber(const PGconn *conn);
PQ_EXPORT char *PQerrorText(const PGconn *conn);
PQ_EXPORT int PQisAuthenticationFailure(const PGconn *conn);
PQ_EXPORT int PQsocketOf(const PGconn *conn);
PQ_EXPORT int PQserverPid(const PGconn *conn);
PQ_EXPORT int PQinBulkLoad(const PGconn *conn);
PQ_EXPORT char *PQclientLocale(const PGconn *conn);

/* ---- Connection settings ---- */

PQ_EXPORT void PQdisableCopyLocal(PGconn *conn, int flag);
PQ_EXPORT void PQsetLoadBalance(PGconn *conn, int flag);
PQ_EXPORT int PQloadBalanceWanted(const PGconn *conn);
PQ_EXPORT int PQloadBalanceState(const PGconn *conn);
PQ_EXPORT int PQbufferingMode(const PGconn *conn);
PQ_EXPORT void PQsetBufferingMode(PGconn *conn, int mode);
PQ_EXPORT int PQbufferByteLimit(const PGconn *conn);
PQ_EXPORT void PQsetBufferByteLimit(PGconn *conn, int bytes);
PQ_EXPORT void PQsetClientType(PGconn *conn, const char *clientType);
PQ_EXPORT void PQsetClientVersion(PGconn *conn, const char *clientVersion);
PQ_EXPORT char *PQclientLabel(const PGconn *conn);
PQ_EXPORT int PQsetClientLabel(PGconn *conn, const char *clientLabel);
PQ_EXPORT char *PQsslModeOf(const PGconn *conn);
// Takes effect at the next start. Only disable, allow, prefer, require, verify-ca and
// verify-full are accepted; anything else keeps the mode and returns -1 with the reason in
// the error text. 0 on success; -1 for a NULL connection.
PQ_EXPORT int PQsetSslMode(PGconn *conn, const char *sslmode);
PQ_EXPORT void PQsetRootCertFile(PGconn *conn, const char *path);
PQ_EXPORT void PQsetClientCertFile(PGconn *conn, const char *path);
PQ_EXPORT void PQsetClientKeyFile(PGconn *conn, const char *path);
PQ_EXPORT char *PQkerberosServiceName(const PGconn *conn);
PQ_EXPORT void PQsetKerberosServiceName(PGconn *conn, const char *name);
PQ_EXPORT char *PQkerberosHostName(const PGconn *conn);
PQ_EXPORT void PQsetKerberosHostName(PGconn *conn, const char *name);
PQ_EXPORT void PQsetProtocolVersion(PGconn *conn, const char *version);
PQ_EXPORT void PQsetPreferredFamily(PGconn *conn, const char *family);
PQ_EXPORT int PQsetErrorDetail(PGconn *conn, int level);
PQ_EXPORT int PQsetClientLocale(PGconn *conn, const char *locale);
PQ_EXPORT int PQsetNonBlockingMode(PGconn *conn, int flag);
PQ_EXPORT int PQnonBlockingMode(const PGconn *conn);

/* ---- Tracing, notices, row callbacks and the process-wide lock hook ---- */

PQ_EXPORT void PQstartTrace(PGconn *conn, FILE *stream);
PQ_EXPORT void PQstopTrace(PGconn *conn);
PQ_EXPORT PQnoticeReceiver PQreplaceNoticeReceiver(PGconn *conn, PQnoticeReceiver receiver,
                                                   void *arg);
PQ_EXPORT PQnoticePrinter PQreplaceNoticePrinter(PGconn *conn, PQnoticePrinter printer,
                                                 void *arg);
PQ_EXPORT PQrowCallback PQsetRowCallback(PGconn *conn, PQrowCallback callback, void *arg);
PQ_EXPORT PQlockHook PQsetLockHook(PQlockHook hook);

/* ---- Query cancellation ---- */

PQ_EXPORT CancelHandle *PQcreateCancelHandle(const PGconn *conn);
PQ_EXPORT void PQfreeCancelHandle(CancelHandle *handle);
/* The request (connect, send, wait for the server to close) takes at most the connection's
 * connect_timeout, or 10 seconds without one; then 0 with "PQcancel() -- timeout expired". */
PQ_EXPORT int PQcancel(const CancelHandle *handle, char *errorBuffer, int bufferSize);
PQ_EXPORT int PQrequestCancel(PGconn *conn);

/* ---- TCP keepalives and user timeout ----
 * Not connection options: the settings stay with the connection object, apply to its open
 * socket at once and to every socket it opens later (the next address, a load-balance
 * target, a restart), so they may be made before or after the connect starts. Each returns
 * 0, or -1 with the reason in the connection's error text (-1 for a NULL connection).
 * PQsetKeepalives: enabled 0 turns keepalives off; idle and interval are seconds (0 to
 * 32767), count is probes (0 to 127); 0 leaves the system's value.
 * PQsetTcpUserTimeout: the longest time sent data may stay unacknowledged before the
 * connection fails, in milliseconds (at most 2147483647); 0 restores the system's. */
PQ_EXPORT int PQsetKeepalives(PGconn *conn, int enabled, int idleSeconds, int intervalSeconds,
                              int count);
PQ_EXPORT int PQsetTcpUserTimeout(PGconn *conn, unsigned int milliseconds);

/* ---- Asynchronous command submission ---- */

PQ_EXPORT int PQsendSimpleQuery(PGconn *conn, const char *query);
PQ_EXPORT int PQsendParseAndQuery(PGconn *conn, const char *query);
PQ_EXPORT int PQsendParseOnly(PGconn *conn, const char *query);
PQ_EXPORT int PQsendPrepareStatement(PGconn *conn, const char *statementName, const char *query,
                                     int paramCount, const uint64_t *paramTypes);
/* values[i] points to lengths[i] bytes, or is NULL for a NULL parameter. With
   pieceCounts, values[i] is really a 'const char *const *' array of
   pieceCounts[i] piece pointers with their lengths in pieceLengths[i]; a piece
   count of 0 or less sends NULL. */
PQ_EXPORT int PQsendStatementPieces(PGconn *conn, const char *statementName, int paramCount,
                                    const uint64_t *paramTypes, const char *const *values,
                                    const int *lengths, const int *pieceCounts,
                                    const int *const *pieceLengths, const int *formats,
                                    int resultFormat);
PQ_EXPORT int PQsendDescribeStatement(PGconn *conn, const char *name);
PQ_EXPORT int PQsendDescribeOpenPortal(PGconn *conn, const char *name);
PQ_EXPORT int PQcloseStatement(PGconn *conn, const char *name);
PQ_EXPORT int PQcloseOpenPortal(PGconn *conn, const char *name);
PQ_EXPORT int PQrequestFlush(PGconn *conn);
PQ_EXPORT int PQrequestSync(PGconn *conn);
PQ_EXPORT int PQflushConnection(PGconn *conn);

/* ---- Pipeline mode ----
 *
 * In pipeline mode executions of prepared statements are queued without waiting
 * for their answers, and the answers are collected later, in the order the
 * executions were queued. Sync points divide the queue into segments:
 *
 *   PQenterPipelineMode(conn);
 *   for each row: PQpipelineExecPrepared(conn, "ins", 3, NULL, values, lengths, NULL, 0);
 *   PQpipelineSync(conn);
 *   then PQpipelineResult(conn) once per execution and once for the sync:
 *     one result per execution (PGRES_COMMAND_OK, PGRES_TUPLES_OK or
 *     PGRES_FATAL_ERROR), then a PGRES_PIPELINE_SYNC result for the sync.
 *   PQexitPipelineMode(conn);
 *
 * When an execution fails, the server skips everything up to the segment's sync:
 * the failing execution gets its PGRES_FATAL_ERROR result, each execution after it
 * in the same segment a PGRES_PIPELINE_ABORTED result (nothing of it was run), and
 * the segment still ends with its PGRES_PIPELINE_SYNC result; the next segment runs
 * normally. Inside a transaction block the server's transaction is then failed
 * (PQtransactionState), as after any error.
 *
 * Queued messages leave the client in whole 8 KB chunks once 64 KB have
 * accumulated, and PQpipelineSync flushes. While a blocking send waits for a server that has
 * stopped reading, the client reads what the server sends, so a long pipeline
 * never deadlocks. Asking for the result of an execution that no sync follows yet
 * sends a flush request, so that the server sends what it has.
 *
 * While the mode is on, the other command calls (PQexec, PQsend..., PQprepare...)
 * fail with "command not allowed in pipeline mode\n"; PQnextResult acts as
 * PQpipelineResult. A statement that starts a COPY cannot run in a pipeline: the
 * server would take the messages queued behind it as COPY data, so the
 * connection is closed and that execution's result is an error, "COPY is not
 * supported in pipeline mode\n". Every result is the caller's (PQfreeResult). A
 * connection that fails hands out one error result; nothing queued is pending
 * after it.
 */

/* Enters pipeline mode: 1, or 0 when the connection is not ready or a command is
   in progress (error text set). Already in pipeline mode: 1. */
PQ_EXPORT int PQenterPipelineMode(PGconn *conn);
/* Leaves pipeline mode: 1, or 0 while queued executions or syncs still have
   results to collect ("cannot leave pipeline mode while results are pending\n").
   Not in pipeline mode: 1. */
PQ_EXPORT int PQexitPipelineMode(PGconn *conn);
/* 0 not in pipeline mode, 1 in pipeline mode, 2 in pipeline mode with the current
   segment aborted by an error (until its sync result is handed out). */
PQ_EXPORT int PQpipelineStatus(const PGconn *conn);
/* Number of queued executions and syncs whose results are still to be collected. */
PQ_EXPORT int64_t PQpipelinePending(const PGconn *conn);
/* Queues bind, describe and execute of the prepared statement statementName with
   paramCount parameters (values, lengths, formats and type ids as for
   PQsendStatementPieces without pieces; values[i] NULL is a NULL parameter,
   lengths NULL takes each value as NUL-terminated text). 1 queued, 0 failure. */
PQ_EXPORT int PQpipelineExecPrepared(PGconn *conn, const char *statementName, int paramCount,
                                     const uint64_t *paramTypes, const char *const *values,
                                     const int *lengths, const int *formats,
                                     int resultFormat);
/* Queues a sync point, ending the current segment, and flushes: 1, or 0 on failure
   (in non-blocking mode output that cannot be sent yet stays queued, which counts
   as success). */
PQ_EXPORT int PQpipelineSync(PGconn *conn);
/* The next result in queue order, waiting for it: an execution's result, a
   PGRES_PIPELINE_ABORTED result for a skipped execution, or a
   PGRES_PIPELINE_SYNC result for a sync point. NULL when nothing is pending or the
   connection is not in pipeline mode. */
PQ_EXPORT PGqueryResult *PQpipelineResult(PGconn *conn);

/* ---- Result retrieval and notifications ---- */

PQ_EXPORT int PQreadInput(PGconn *conn);
PQ_EXPORT int PQqueryBusy(PGconn *conn);
PQ_EXPORT PGqueryResult *PQnextResult(PGconn *conn);
PQ_EXPORT PGqueryResult *PQcurrentResult(const PGconn *conn);
PQ_EXPORT PGqueryResult *PQnextResultAfter(PGconn *conn, const PGqueryResult *previous);
PQ_EXPORT PGqueryResult *PQfirstResult(PGconn *conn);
PQ_EXPORT Notification *PQnextNotification(PGconn *conn);
PQ_EXPORT void PQfreeNotification(Notification *notification);
PQ_EXPORT void PQfreeMemory(void *memory);

/* ---- Synchronous commands ---- */

PQ_EXPORT PGqueryResult *PQexec(PGconn *conn, const char *query);
PQ_EXPORT PGqueryResult *PQexecFirst(PGconn *conn, const char *query);
PQ_EXPORT PGqueryResult *PQexecInto(PGconn *conn, const char *query, PGqueryResult *result,
                                    int64_t rowLimit);
PQ_EXPORT PGqueryResult *PQexecIntoFirst(PGconn *conn, const char *query, PGqueryResult *result,
                                         int64_t rowLimit);
PQ_EXPORT PGqueryResult *PQexecParsedInto(PGconn *conn, const char *query, PGqueryResult *result,
                                          int64_t rowLimit);
PQ_EXPORT PGqueryResult *PQprepareStatement(PGconn *conn, const char *statementName,
                                            const char *query, int paramCount,
                                            const uint64_t *paramTypes);
PQ_EXPORT PGqueryResult *PQparseOnly(PGconn *conn, const char *query);
PQ_EXPORT PGqueryResult *PQexecStatementPiecesInto(PGconn *conn, const char *statementName,
                                                   int paramCount, const uint64_t *paramTypes,
                                                   const char *const *values, const int *lengths,
                                                   const int *pieceCounts,
                                                   const int *const *pieceLengths,
                                                   const int *formats, int resultFormat,
                                                   PGqueryResult *result, int64_t rowLimit);
PQ_EXPORT PGqueryResult *PQdescribeStatement(PGconn *conn, const char *name);
PQ_EXPORT PGqueryResult *PQdescribeOpenPortal(PGconn *conn, const char *name);
/* Closes the named prepared statement on the server (a close and a sync) and waits for the
   answer: a PGRES_COMMAND_OK result, a result with the server's error, or NULL when the
   request could not be sent (the reason in the connection's error text). */
PQ_EXPORT PGqueryResult *PQclosePreparedStatement(PGconn *conn, const char *name);
PQ_EXPORT PGqueryResult *PQinfoRequest(PGconn *conn, PGqueryResult *result, int32_t word1,
                                       int32_t word2, int64_t value);
/* resultBuffer receives the function's result (an int when resultIsInteger is
   set, else the raw bytes); *resultLength its length, -1 for NULL. */
PQ_EXPORT PGqueryResult *PQcallFunction(PGconn *conn, int functionId, void *resultBuffer,
                                        int *resultLength, int resultIsInteger,
                                        const FunctionArg *args, int argCount);
/* Writes to 'to' (room for 2 * length + 1 bytes) with quotes and backslashes
   doubled; returns the number of bytes written before the terminating NUL. */
PQ_EXPORT size_t PQescapeText(char *to, const char *from, size_t length);

/* ---- COPY data transfer ---- */

PQ_EXPORT int PQsendCopyData(PGconn *conn, const char *data, int length);
PQ_EXPORT int PQfinishCopy(PGconn *conn, const char *reason);
PQ_EXPORT int PQcopyDone(PGconn *conn, PGqueryResult **result);
PQ_EXPORT int PQputBytes(PGconn *conn, const char *data, int length);
PQ_EXPORT int PQputText(PGconn *conn, const char *text);
PQ_EXPORT int PQreceiveCopyData(PGconn *conn, char **buffer, int async);
PQ_EXPORT int PQgetline(PGconn *conn, char *buffer, int size);
PQ_EXPORT int PQgetlinePartial(PGconn *conn, char *buffer, int size);
/* Refuses a bulk load (COPY ... LOCAL) the caller does not serve, for example one a
   server starts in answer to a statement that asked for none, or one the bulk-load
   driver gave up on. Call it when a result has status PGRES_COPY_MESSAGE (or while
   PQinBulkLoad says 1 and the command has not finished): the server is sent a CopyFail
   carrying reason (NULL: "COPY LOCAL refused by the client"), and every bulk-load
   message it still sends is passed over. Returns 1 when the refusal was sent; then
   PQnextResult returns the server's answer (its error for the statement, or the
   statement's result when the server had finished the load before the refusal reached
   it), and NULL once the connection is ready for the next command. Returns -1 for a NULL connection, when no
   bulk load is in progress ("no COPY LOCAL in progress\n"), or when the refusal could
   not be sent (the connection's error text says why).
   The synchronous calls (PQexec and the others that collect a command's results) refuse
   on their own a load that the statement they sent does not ask for (one that is no
   COPY ... FROM LOCAL statement, or whose loads were all served) and return the server's
   error; a load they hand out as PGRES_COPY_MESSAGE and the caller leaves unserved is
   refused by the next synchronous command with "COPY terminated by new PQexec". */
PQ_EXPORT int PQrefuseBulkLoad(PGconn *conn, const char *reason);

/* ---- Result objects ---- */

PQ_EXPORT void PQfreeResult(PGqueryResult *res);
PQ_EXPORT ExecStatusType PQgetResultStatus(const PGqueryResult *res);
PQ_EXPORT char *PQstatusName(unsigned int status);
PQ_EXPORT char *PQgetResultErrorText(const PGqueryResult *res);
PQ_EXPORT char *PQgetReportField(const PGqueryResult *res, int fieldCode);
PQ_EXPORT int PQrowCount(const PGqueryResult *res);
PQ_EXPORT int PQcolumnCount(const PGqueryResult *res);
PQ_EXPORT int PQallBinary(const PGqueryResult *res);
PQ_EXPORT int PQcopyMessageType(const PGqueryResult *res);
PQ_EXPORT int PQcopyMessageLength(const PGqueryResult *res);
PQ_EXPORT char *PQcommandTag(const PGqueryResult *res);
PQ_EXPORT char *PQinsertedIdText(const PGqueryResult *res);
PQ_EXPORT uint64_t PQinsertedId(const PGqueryResult *res);
PQ_EXPORT char *PQaffectedRows(const PGqueryResult *res);

/* ---- Column descriptions ---- */

PQ_EXPORT char *PQcolumnName(const PGqueryResult *res, int column);
PQ_EXPORT char *PQcolumnTableText1(const PGqueryResult *res, int column);
PQ_EXPORT char *PQcolumnTableText2(const PGqueryResult *res, int column);
PQ_EXPORT int PQfindColumn(const PGqueryResult *res, const char *name);
PQ_EXPORT uint64_t PQcolumnTableId(const PGqueryResult *res, int column);
PQ_EXPORT int PQcolumnNumber(const PGqueryResult *res, int column);
PQ_EXPORT int PQcolumnFormat(const PGqueryResult *res, int column);
PQ_EXPORT uint64_t PQcolumnType(const PGqueryResult *res, int column);
PQ_EXPORT int PQcolumnSize(const PGqueryResult *res, int column);
PQ_EXPORT int PQcolumnModifier(const PGqueryResult *res, int column);
PQ_EXPORT int PQcolumnNullable(const PGqueryResult *res, int column);
PQ_EXPORT int PQcolumnFlag(const PGqueryResult *res, int column);

/* ---- Row values ---- */

PQ_EXPORT char *PQvalue(const PGqueryResult *res, int row, int column);
PQ_EXPORT int PQvalueLength(const PGqueryResult *res, int row, int column);
PQ_EXPORT int PQvalueIsNull(const PGqueryResult *res, int row, int column);

/* ---- Statement parameter descriptions ---- */

PQ_EXPORT int PQparamCount(const PGqueryResult *res);
PQ_EXPORT uint64_t PQparamTypeId(const PGqueryResult *res, int param);
PQ_EXPORT int PQparamAttr(const PGqueryResult *res, int param);
PQ_EXPORT int PQparamFlag(const PGqueryResult *res, int param);

/* ---- Chained command descriptions (n counts from 0; no range checks) ---- */

PQ_EXPORT int PQdescriptionCount(const PGqueryResult *res);
PQ_EXPORT char *PQdescriptionTag(const PGqueryResult *res, int n);
PQ_EXPORT int PQdescriptionColumnCount(const PGqueryResult *res, int n);
PQ_EXPORT char *PQdescriptionColumnName(const PGqueryResult *res, int n, int column);
PQ_EXPORT int PQdescriptionFlag(const PGqueryResult *res, int n);
PQ_EXPORT char *PQdescriptionText(const PGqueryResult *res, int n);

/* ---- Server information message (result must not be NULL) ---- */

PQ_EXPORT int PQinfoWord1(const PGqueryResult *res);
PQ_EXPORT int PQinfoWord2(const PGqueryResult *res);
PQ_EXPORT int64_t PQinfoValue(const PGqueryResult *res);

/* ---- Password expiry: terminal prompt and local policy check ---- */

/* 1 while simple_prompt is reading from the terminal, else 0. */
extern PQ_EXPORT bool prompt_state;
/* Returns a malloc'd line of at most maxLength characters (NULL when memory is
   short); reads /dev/tty, or standard input when there is no terminal. */
PQ_EXPORT char *simple_prompt(const char *prompt, int maxLength, bool echo);
/* message and hint are 128-byte buffers holding empty strings on entry; on
   false the message is set and the hint may be. */
PQ_EXPORT bool checkPasswordComplexity(const char *userName, const char *password,
                                       const struct PasswordPolicy *policy, char *message,
                                       char *hint);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_CLIENT_H */
