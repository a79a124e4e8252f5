// Thin wrappers around operating-system calls used throughout the connection code: address
// resolution, socket blocking mode, ASCII case folding, error texts, password-database
// lookups, the default user name and the description of the client machine.
#pragma once

#include <netdb.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>

#include "core/heap_owner.h"
#include "zembra_client.h"

// Sets *result to NULL, treats an empty host as NULL and returns getaddrinfo's code.
[[nodiscard]] int pqResolve(const char *host, const char *service, const struct addrinfo *hints,
              struct addrinfo **result);

// freeaddrinfo on a non-NULL list; familyHint is ignored.
void pqReleaseAddresses(int familyHint, struct addrinfo *list);

// F_SETFL with exactly O_NONBLOCK; 0, or -1 when fcntl failed (errno set).
[[nodiscard]] int pqSetNonBlocking(int fd);

// Clears O_NONBLOCK, keeping the other status flags; 0, or -1 when fcntl failed (errno set).
[[nodiscard]] int pqSetBlocking(int fd);

// 1 for exactly "ipv4", 2 for exactly "ipv6", otherwise (also for NULL) 0.
[[nodiscard]] int pqParseAddressFamily(const char *text);

// Byte-wise comparison folding only A-Z; 0 when equal, else the difference of the first
// differing folded bytes as unsigned values.
[[nodiscard]] int pqCaseCompare(const char *a, const char *b);

// The system's message for errnum; may point into buffer or to a static text.
[[nodiscard]] char *pqSystemErrorText(int errnum, char *buffer, size_t size);

// Wipes size bytes that may hold a password, with a wipe the compiler cannot drop.
void pqWipeMemory(void *bytes, size_t size);

// Wipes a NUL-terminated text that may hold a password (with a wipe the compiler cannot
// drop), then frees it; NULL is ignored.
void pqFreeSecret(char *text);

// A heap text that may hold a password: wiped before it is freed.
using SecretText = HeapOwner<char, pqFreeSecret>;

// getpwuid_r; 0 when an entry was found (*result points to entry), -1 otherwise.
[[nodiscard]] int pqLookupUserEntry(uid_t uid, struct passwd *entry, char *buffer, size_t size,
                      struct passwd **result);

// Fills buffer (NUL-terminated, cut to size - 1 characters) with ZEMSH_HOME or the home
// directory of the effective user; 0, or -1 when neither can be found.
[[nodiscard]] int pqFindHomeDir(char *buffer, size_t size);

// A malloc'd copy of the login name of the effective user id, or NULL when there is none.
// message (1024 bytes) is a scratch buffer for a failure text; nothing is written to it.
// Runs under globalLockHook.
[[nodiscard]] char *fe_getauthname(char *message);

// Replaces conn->clientOs with pqDescribeOs() cut to 255 characters (NULL when none).
void pqRefreshClientOs(PGconn *conn);

// A malloc'd "sysname release machine", or "OS Info Unavailable" when uname fails; NULL
// when memory is short.
[[nodiscard]] char *pqDescribeOs(void);

// Replaces conn->clientOsUser with the login name of the real user id cut to 127
// characters, or NULL when there is no password-database entry.
void pqRefreshClientOsUser(PGconn *conn);
