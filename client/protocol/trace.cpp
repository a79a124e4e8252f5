// Protocol trace output. The line formats are fixed by the callers in message_buffer.cpp;
// this file owns the stream handling and the rule that keeps secrets out of the trace.
#include "protocol/trace.h"

#include <cstdarg>
#include <cstdio>

#include "core/conn.h"

void pqTrace(PGconn *conn, const char *format, ...) {
    if (conn->traceStream == nullptr) return;
    va_list args;
    va_start(args, format);
    vfprintf(conn->traceStream, format, args);
    va_end(args);
}

bool pqTraceMasksBody(const PGconn *conn) {
    // 'p' carries a password response or a GSSAPI token, 'n' a new password.
    return conn->sendMessageType == 'p' || conn->sendMessageType == 'n';
}
