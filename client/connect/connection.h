// The connection object's lifecycle and accessors: creation with
// its defaults, close (which keeps options and settings for a reconnect), free, the default
// notice handlers and the authentication-failure test.
#pragma once

#include "core/lock_hook.h"
#include "zembra_client.h"

struct PGconn;

// A new object with its defaults (state CONN_FAILED, no socket, 16384-byte buffers), or
// NULL when memory is short (nothing leaked).
[[nodiscard]] PGconn *pqNewConnection(void);
// Ends the server connection (a terminate message when it was ready) and drops the
// per-connection state; options, addresses, notifications, server parameters, the TLS
// decision and errorText stay.
void pqCloseConnection(PGconn *conn);
// Releases everything the object owns, and the object; NULL is ignored.
void pqFreeConnection(PGconn *conn);

// Default notice handlers: the receiver hands the result's error text to the result's
// printer; the printer writes the text unchanged to standard error.
void pqDefaultNoticeReceiver(void *arg, const PGqueryResult *result);
void pqDefaultNoticePrinter(void *arg, const char *message);
