// The connection object: every field a client connection carries, in the order the library
// has always declared them. Subsystems read and write these fields directly; the public API
// sees PGconn only as an opaque type.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "core/heap_owner.h"
#include "core/sys_helpers.h"
#include "core/text_buffer.h"
#include "zembra_client.h"

struct FieldValue;
struct InputBuffer;
struct PipelineQueue;
struct RowBlockSet;
struct ServerParameter;

// The TLS and GSSAPI state is only pointed to here: tls/ and auth/ own it and include the
// libraries' headers, which name these same structures (SSL, X509, gss_ctx_id_t, gss_name_t).
struct ssl_st;
struct x509_st;
struct gss_ctx_id_struct;
struct gss_name_struct;

// A GSSAPI token received from the server: the library's own heap copy, handed to GSSAPI as
// a gss_buffer_desc of the same length and bytes.
struct GssToken {
    size_t length;
    void *value;
};

// TCP settings made through PQsetKeepalives and PQsetTcpUserTimeout; every socket the
// connection opens gets them. Keepalive values of 0 leave the system's value.
struct TcpSettings {
    bool keepalivesSet;
    bool keepalivesEnabled;
    int keepalivesIdle;       // seconds of idleness before the first probe
    int keepalivesInterval;   // seconds between probes
    int keepalivesCount;      // unanswered probes that end the connection
    bool userTimeoutSet;
    unsigned int userTimeoutMs;  // longest time sent data may stay unacknowledged; 0: system's
};

// Values of PGconn::bufferingMode (set through PQsetBufferingMode): what hands out a partial
// result early. The field stays an int, since the caller may store any value.
enum BufferingMode : int {
    BUFFER_BY_ROW_COUNT = 0,  // a batch ends at resultRowLimit rows
    BUFFER_BY_BYTE_SIZE = 1,  // a batch ends once bufferByteLimit bytes are stored
};

// The result under construction, with the description results chained behind it.
using OwnedResult = HeapOwner<PGqueryResult, PQfreeResult>;

// The queued notifications, oldest first, and the server's parameter reports, newest first:
// each entry is one heap block, and the owner frees the whole chain (core/notices.cpp).
void pqFreeNotificationChain(Notification *first);
void pqFreeServerParameterChain(ServerParameter *first);
using OwnedNotifications = HeapOwner<Notification, pqFreeNotificationChain>;
using OwnedServerParameters = HeapOwner<ServerParameter, pqFreeServerParameterChain>;

// A socket address with its length.
struct SocketAddress {
    struct sockaddr_storage address;
    socklen_t length;
};

// Every text field is the connection's own heap copy (the password and the statement text,
// which may carry one, are wiped when released); PGconn is made with new and freed with delete.
struct PGconn {
    OwnedText hostName;
    OwnedText hostNameCopy;
    OwnedText hostAddress;
    OwnedText portText;
    OwnedText socketPath;
    OwnedText ttyName;
    OwnedText connectTimeoutText;
    // End of the current connect by connect_timeout, in time() seconds; 0 when none. Waits
    // inside the exchange (the pause after a password notice) stop there.
    time_t connectDeadline;
    OwnedText serverOptions;
    OwnedText databaseName;
    OwnedText userName;
    SecretText password;
    bool passwordMissing;
    // A "password changed" or "password grace" notice was shown during this connect: a
    // second one is a protocol violation (each would pause the connect for a second).
    bool passwordNoticeShown;
    OwnedText sslMode;
    OwnedText kerberosServiceName;
    OwnedText kerberosHostName;
    int preferredFamily;
    FILE *traceStream;
    NoticeHandlers noticeHandlers;
    PQrowCallback rowCallback;
    void *rowCallbackArg;
    int connState;
    int queryState;
    int transactionState;
    bool partialResultPending;
    int pendingQueryKind;
    bool nonBlocking;
    char copyFormat;
    int copyBytesConsumed;
    OwnedNotifications notificationsFirst;
    Notification *notificationsLast;
    int socketFd;
    TcpSettings tcpSettings;
    SocketAddress localAddr;
    SocketAddress remoteAddr;
    unsigned int protocolVersion;
    unsigned int requestedProtocolVersion;
    int serverVersion;
    struct addrinfo *addressList;
    struct addrinfo *currentAddress;
    int addressFamilyHint;
    int serverPid;
    int cancelKey;
    char authSalt[4];
    char cryptSaltChars[2];
    OwnedServerParameters serverParameters;
    int errorVerbosity;
    // The received bytes and the cursors the readers parse them with; owned by the
    // protocol layer (protocol/input_buffer.h).
    InputBuffer *input;
    char *sendBuffer;
    int sendCapacity;
    int sendPending;
    int sendLengthOffset;
    int sendMessageEnd;
    OwnedResult currentResult;
    FieldValue *pendingRow;
    bool tlsWanted;
    bool tlsDeferred;
    ssl_st *tlsSession;
    x509_st *peerCertificate;
    char peerSubject[257];
    char peerCommonName[33];
    gss_ctx_id_struct *gssContext;
    gss_name_struct *gssTargetName;
    GssToken gssInput;
    TextBuffer errorText;
    TextBuffer scratchText;
    RowBlockSet *rowBlocks;
    int64_t resultRowLimit;
    int bufferingMode;
    int bufferByteLimit;
    OwnedText clientLabel;
    OwnedText rootCertFile;
    OwnedText clientKeyFile;
    OwnedText clientCertFile;
    OwnedText clientType;
    OwnedText clientVersion;
    OwnedText clientOs;
    OwnedText clientOsUser;
    bool copyLocalDisabled;
    int loadBalanceWanted;
    int loadBalanceState;
    int userSaltLength;
    char userSalt[64];
    // Type byte of the message under construction (0 when none or untyped); the trace masks
    // the body of password messages by it.
    char sendMessageType;
    // Text of the last statement sent on this connection (heap copy, NULL before the first).
    // Bulk loads are served only for its COPY ... FROM LOCAL statements, with their own names.
    SecretText lastStatementText;
    // Name the last 'P' gave lastStatementText ("" for the unnamed statement, NULL after a 'Q').
    OwnedText lastStatementName;
    // Bulk loads served for the COPY ... FROM LOCAL statements of lastStatementText (the next
    // load belongs to the statement after them); -1 when the last submission sent no
    // statement text, so that no load is served for it.
    int bulkLoadsServed;
    // The client refused the running bulk load (CopyFail sent): what the server still sends of
    // it is passed over. Cleared by every submission.
    bool bulkLoadRefused;
    // True from a load-balance redirect until the target's socket is connected: only then
    // does running out of addresses report the target as failed (not on a later restart).
    bool loadBalanceRedirectPending;
    // Set when a malformed ready-for-query ended the server's answer: once the error result it
    // left is handed out, the exchange is idle instead of waiting for another ready-for-query.
    bool idleAfterResult;
    // Set when something the current server message carries could not be stored for want of
    // memory: the message is then skipped like an unreadable one, and reported as
    // "out of memory" instead of as a length mismatch.
    bool inputOutOfMemory;
    // COPY data queued since PQsendCopyData last looked at the socket for a server error.
    int64_t copyBytesSinceInputCheck;
    // In pipeline mode: what was queued and is still to be answered (NULL otherwise).
    PipelineQueue *pipelineQueue;
    // Set by the parser when a ready-for-query ends a pipeline segment; cleared when the
    // segment's end is handed out.
    bool pipelineSyncReached;
    // Set when the running command (or the connection start-up) ran out of memory and not
    // even its error result could be made: the command must not pass for a success. Cleared
    // when the next command is sent.
    bool outOfMemoryPending;
    // Set once the running command has handed out the static out-of-memory result: a message
    // that keeps failing for want of memory then ends the results instead of repeating it.
    bool outOfMemoryReported;
    // Set by the parser when the connection cannot go on (it lost synchronization with the
    // server, or could not queue the CopyFail a server in COPY IN waits for): the layer that
    // called it closes the socket.
    bool closeSocketPending;
};

// Whether batches are cut by the bytes a result has stored. Any value of bufferingMode other
// than BUFFER_BY_BYTE_SIZE cuts them by row count or not at all.
inline bool pqBuffersByByteSize(const PGconn *conn)
{
    return conn->bufferingMode == BUFFER_BY_BYTE_SIZE;
}
