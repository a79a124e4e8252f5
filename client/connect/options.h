// Connection options: the option table, the connection-string parser, the environment and
// compiled defaults, and the step that copies options into a PGconn and completes them
// (database defaults to the user, password file, socket path, sslmode check).
#pragma once

#include "core/text_buffer.h"
#include "protocol/startup_packet.h"
#include "zembra_client.h"

// The 16 option rows followed by the row whose optionName is NULL.
inline constexpr int pqOptionCount = 16;
extern const ConnOption connectionOptions[pqOptionCount + 1];

// datestyle, timezone, geqo, then the all-NULL row.
extern const EnvParameter environmentParameters[4];

// Parses a connection string, then fills unset options from the service file, the
// environment and the compiled defaults, and "user" from the login name. Returns a new
// option array (free with PQfreeOptions) or NULL after replacing errorText's contents.
[[nodiscard]] ConnOption *pqParseConnectionString(const char *text, TextBuffer *errorText);

// The row whose optionName equals keyword exactly, or NULL.
[[nodiscard]] ConnOption *pqFindOption(ConnOption *options, const char *keyword);

// The value of the row named keyword, or NULL when there is no such row or it is unset.
[[nodiscard]] char *pqOptionValue(const ConnOption *options, const char *keyword);

// Parses text and copies the options into conn (requiressl and preferred_address_family
// applied). 0, or -1 after a failure: connState then is CONN_BAD_OPTIONS and errorText holds
// the message.
[[nodiscard]] int pqApplyOptions(PGconn *conn, const char *text);

// True for exactly the six sslmode names: disable, allow, prefer, require, verify-ca and
// verify-full (case-sensitive, nothing around them).
bool pqIsSslModeName(const char *mode);

// Replaces errorText with the text that refuses mode as an sslmode (mode may be NULL).
void pqReportInvalidSslMode(PGconn *conn, const char *mode);

// Derives the database name and the password, moves a socket path out of hostName and
// checks sslmode. 0, or -1 (connState CONN_BAD_OPTIONS, message in errorText) on a bad
// sslmode or when memory is short.
[[nodiscard]] int pqCompleteOptions(PGconn *conn);
