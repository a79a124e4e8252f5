// Protocol trace: one line per get, put and message boundary, written to the connection's
// trace stream when one is set. The bodies of password messages never reach the trace.
#pragma once

struct PGconn;

// Writes one formatted line to conn->traceStream; does nothing when no stream is set.
void pqTrace(PGconn *conn, const char *format, ...) __attribute__((format(printf, 2, 3)));

// True while the message under construction carries a secret (a password 'p' or a new
// password 'n'): the puts then trace kTraceMask in place of the bytes they append.
bool pqTraceMasksBody(const PGconn *conn);

inline constexpr const char *kTraceMask = "********";
