// The authentication exchange: after the start-up packet the server sends authentication
// requests ('R' messages) and fe_sendauth answers each one — a password message, a Kerberos 5
// or GSSAPI step, the expired-password change, an expiry notice, or a refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/text_buffer.h"
#include "zembra_client.h"

// Failure texts written by the exchange are cut to this many characters.
inline constexpr size_t pqAuthFailureTextLimit = 1023;
// Replaces the failure text with text cut to that limit ("out of memory" when even that
// cannot be had).
void pqSetAuthFailure(TextBuffer *errorText, const char *text);

// Answers the authentication request `code` (an AuthRequestCode, or any other value the
// server sent). The state machine has already stored the request's salts or token in conn.
// Returns 0 on success; -1 after replacing errorText's content with the failure text.
[[nodiscard]] int fe_sendauth(int code, PGconn *conn, const char *hostName, const char *password,
                TextBuffer *errorText);

// Builds the response for a password request code (3, 4, 5, 65536, 65541, 66048; 9 sends
// text unchanged in an 'n' message) and sends it as one flushed message. 0 or -1; writes no
// error text itself.
[[nodiscard]] int pqSendPassword(PGconn *conn, const char *text, int code);
// Replaces errorText's content with the failure of that send, "fe_sendauth: error sending
// password authentication\n".
void pqReportPasswordSendFailure(TextBuffer *errorText);

// Nanoseconds the pause after a password notice lasts when it starts at now (CLOCK_REALTIME):
// one second, or what is left until the connect's deadline when that is less, 0 once it
// has passed.
[[nodiscard]] int64_t pqPasswordNoticePause(const PGconn *conn, const struct timespec &now);

// ---- Entry points provided by the password-change and Kerberos/GSSAPI code ----

// Code 9: reads the expired-password request from the buffered message, prompts for the new
// password and sends its stored form. 0 when sent, -1 otherwise.
[[nodiscard]] int pqChangeExpiredPassword(PGconn *conn, int code);

// Process-wide Kerberos 5 set-up; failureText has room for 1024 bytes. 0 or -1.
[[nodiscard]] int pg_krb5_init(char *failureText);

// Code 2: one complete Kerberos 5 exchange over the connection's socket with the server on
// hostName. failureText (1024 bytes) receives the failure text. 0 or -1.
[[nodiscard]] int pg_krb5_sendauth(char *failureText, PGconn *conn, const char *hostName);

// Code 7: starts the GSSAPI context and sends the first token. Failures go to errorText.
[[nodiscard]] int pqBeginGss(PGconn *conn);

// Code 8 (and the first step of pqBeginGss): one GSSAPI context step with conn->gssInput.
[[nodiscard]] int pg_GSS_continue(PGconn *conn);
