// The start-up packet: protocol version word and the start-up parameters as name/value pairs,
// built in memory from the connection's settings, the process id and the environment. The
// connection state machine sends the body as one message without type byte.
#pragma once

#include <cstdint>

#include "zembra_client.h"

// One row of the table of start-up parameters taken from the environment; the start-up
// packet builder walks it. An all-NULL row ends the table.
struct EnvParameter {
    const char *primaryEnv;
    const char *fallbackEnv;
    const char *serverParameter;
};

// Protocol versions: major in the high 16 bits, minor in the low 16 bits.
inline constexpr uint32_t pqStartupVersionLowest = 0x30004;   // 3.4
inline constexpr uint32_t pqStartupVersionHighest = 0x30006;  // 3.6
inline constexpr uint32_t pqStartupVersionDefault = 0x30005;  // 3.5

// A malloc'd buffer holding the packet body; *length receives its size in bytes, the
// terminating NUL of the parameter list included. NULL when the allocation fails (or the
// body would not fit a signed 32-bit length); conn is left unchanged. The caller frees it.
// environment is a table of EnvParameter rows ended by a row whose first two members are NULL.
[[nodiscard]] char *pqMakeStartupBody(const PGconn *conn, int32_t *length, const EnvParameter *environment);

// Lays the body out: with a NULL buffer only computes its size, otherwise writes it into
// buffer, which must hold the size a previous NULL-buffer call returned for the same
// connection, process and environment. Returns the size in both cases.
[[nodiscard]] uint64_t pqLayoutStartupBody(const PGconn *conn, char *buffer, const EnvParameter *environment);
