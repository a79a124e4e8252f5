// The password file ~/.pgpass: lines of host:port:database:user:password, where the first
// four fields may use '\' to escape a character and '*' to match anything.
#include "connect/password_file.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/sys_helpers.h"

namespace {

constexpr size_t kPathSize = 1024;
// fgets reads at most 638 characters per chunk; a longer line is read as several lines.
constexpr size_t kChunkBufferSize = 639;

bool grantsGroupOrOthers(mode_t mode) {
    return (mode & (S_IRWXG | S_IRWXO)) != 0;
}

}  // namespace

// Like strchr, the position is handed back as a plain pointer into the caller's line.
char *pqPasswordFieldMatches(const char *field, const char *wanted) {
    if (field == nullptr || wanted == nullptr) return nullptr;
    if (field[0] == '*') {
        // "*" and its separator; a "*" that ends the line has no separator and no match.
        return field[1] != '\0' ? const_cast<char *>(field + 2) : nullptr;
    }
    for (;;) {
        char c = *field;
        if (c == '\0') return nullptr;
        if (c == ':') return *wanted == '\0' ? const_cast<char *>(field + 1) : nullptr;
        if (c == '\\') {
            c = *++field;
            if (c == '\0') return nullptr;
        }
        if (*wanted == '\0' || *wanted != c) return nullptr;
        ++field;
        ++wanted;
    }
}

char *pqLookupPassword(const char *host, const char *port, const char *database,
                       const char *user) {
    if (database == nullptr || database[0] == '\0' || user == nullptr || user[0] == '\0') {
        return nullptr;
    }
    if (host == nullptr) host = "localhost";
    if (port == nullptr) port = "5433";

    char home[kPathSize];
    if (pqFindHomeDir(home, sizeof home) != 0) return nullptr;
    char path[kPathSize];
    // A longer path is cut, as every fixed-size path buffer of the library does.
    if (snprintf(path, sizeof path, "%s/%s", home, ".pgpass") < 0) return nullptr;

    struct stat status;
    if (stat(path, &status) != 0) return nullptr;
    if (grantsGroupOrOthers(status.st_mode)) {
        fprintf(stderr,
                "WARNING: Password file [%s] has world or group read access; permission should "
                "be u=rw (0600)\n",
                path);
        return nullptr;
    }
    FILE *file = fopen(path, "r");
    if (file == nullptr) return nullptr;
    // The stream reads into this buffer, which is wiped with the line buffer at the end:
    // the file's passwords must not stay behind in freed or stack memory.
    char streamBuffer[BUFSIZ];
    setvbuf(file, streamBuffer, _IOFBF, sizeof streamBuffer);
    // The file that was opened must itself be private (it may have been replaced since stat).
    if (fstat(fileno(file), &status) != 0 || grantsGroupOrOthers(status.st_mode)) {
        fclose(file);
        OPENSSL_cleanse(streamBuffer, sizeof streamBuffer);
        return nullptr;
    }

    char *password = nullptr;
    char line[kChunkBufferSize];
    while (password == nullptr && fgets(line, sizeof line, file) != nullptr) {
        size_t length = strlen(line);
        if (length == 0) continue;
        if (line[length - 1] == '\n') line[--length] = '\0';
        const char *rest = pqPasswordFieldMatches(line, host);
        rest = pqPasswordFieldMatches(rest, port);
        rest = pqPasswordFieldMatches(rest, database);
        rest = pqPasswordFieldMatches(rest, user);
        if (rest != nullptr) password = strdup(rest);
    }
    fclose(file);
    OPENSSL_cleanse(line, sizeof line);
    OPENSSL_cleanse(streamBuffer, sizeof streamBuffer);
    return password;
}
