// The password file (~/.pgpass).
#pragma once

#include <cstddef>

// A malloc'd copy of the password of the first matching line, or NULL. A NULL host means
// "localhost", a NULL port "5433"; database and user must be non-empty.
[[nodiscard]] char *pqLookupPassword(const char *host, const char *port, const char *database,
                       const char *user);

// Matches one ':'-terminated field of a password-file line against wanted ('*' matches
// anything, '\' escapes the next character). Returns the position after the separator, or
// NULL when it does not match or either input is NULL.
[[nodiscard]] char *pqPasswordFieldMatches(const char *field, const char *wanted);
