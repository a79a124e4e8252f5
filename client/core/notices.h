// Notices the library raises itself, and the list of parameters the server reports. A local
// notice becomes a short-lived PGRES_NONFATAL_ERROR result handed to the notice receiver; the
// parameter list lives in the connection and is freed with it.
#pragma once

#include "zembra_client.h"

// One server-reported parameter. The entry and both texts are one heap block: the three
// pointers, then the name with its NUL, then the value with its NUL.
struct ServerParameter {
    ServerParameter *next;
    char *name;
    char *value;
};

// Raises a notice composed by the library (at most 1023 characters, then a newline) through
// the given handlers. Nothing happens when the receiver is NULL.
void pqEmitLocalNotice(const NoticeHandlers *handlers, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Stores or replaces a server parameter at the front of serverParameters; "server_version"
// and "protocol_version" also set serverVersion and protocolVersion.
// 0, or -1 when the entry could not be allocated (the previous value, if any, stays).
[[nodiscard]] int pqSaveParameterStatus(PGconn *conn, const char *name, const char *value);

// Value of the parameter named exactly name, or NULL (also for a NULL connection or name).
[[nodiscard]] char *pqLookupServerParameter(const PGconn *conn, const char *name);

// Frees every entry of serverParameters; the list is empty afterwards.
void pqFreeServerParameters(PGconn *conn);

// Frees every queued notification; the queue is empty afterwards.
void pqFreeNotificationQueue(PGconn *conn);
