// The sslmode names and the modes they stand for.
#include "core/ssl_mode.h"

#include <cstring>

// Compares the name, case included, with a table of six entries and returns the matching mode.
// NULL is turned away first because strcmp cannot take it; "Require" or "" ends as Unknown.
SslMode pqSslModeOf(const char *name) {
    if (name == nullptr) return SslMode::Unknown;
    static const struct {
        const char *name;
        SslMode mode;
    } modes[] = {{"disable", SslMode::Disable},   {"allow", SslMode::Allow},
                 {"prefer", SslMode::Prefer},     {"require", SslMode::Require},
                 {"verify-ca", SslMode::VerifyCa}, {"verify-full", SslMode::VerifyFull}};
    for (const auto &entry : modes) {
        if (strcmp(name, entry.name) == 0) return entry.mode;
    }
    return SslMode::Unknown;
}
