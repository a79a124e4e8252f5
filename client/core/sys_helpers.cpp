// Operating-system wrappers shared by the connection code. Every caller gets the same
// conventions: NULL-tolerant address lists, one way of switching blocking mode, ASCII-only
// case folding and reentrant error-text and password-database lookups.
#include "core/sys_helpers.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/lock_hook.h"

namespace {

// Wraps system calls so that a failure comes back as a code, a NULL or a fallback text. The user
// lookups go through pqLookupUserEntry with a work buffer on the stack; the entry's strings live
// in that buffer, so each caller copies what it needs before returning. The two refresh routines
// empty their connection field before the lookup, which leaves NULL rather than an old value when
// it fails. Heap texts returned from here belong to the caller.
constexpr size_t kAccountWorkBuffer = 8192;
constexpr size_t kOsUserWorkBuffer = 16384;
constexpr size_t kClientOsMax = 255;
constexpr size_t kClientOsUserMax = 127;

// The limit counts bytes, not characters, so a multibyte character can be cut in two. The copy
// takes at most limit + 1 bytes.
char *copyPrefix(const char *text, size_t limit) {
    size_t n = strnlen(text, limit);
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy != nullptr) {
        memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

}  // namespace

int pqResolve(const char *host, const char *service, const struct addrinfo *hints,
              struct addrinfo **result) {
    *result = nullptr;
    if (host != nullptr && host[0] == '\0') host = nullptr;
    return getaddrinfo(host, service, hints, result);
}

void pqReleaseAddresses(int familyHint, struct addrinfo *list) {
    (void)familyHint;
    if (list != nullptr) freeaddrinfo(list);
}

int pqSetNonBlocking(int fd) {
    return fcntl(fd, F_SETFL, O_NONBLOCK) != -1 ? 0 : -1;
}

int pqSetBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1 ? 0 : -1;
}

int pqParseAddressFamily(const char *text) {
    if (text == nullptr) return 0;
    if (strcmp(text, "ipv4") == 0) return 1;
    if (strcmp(text, "ipv6") == 0) return 2;
    return 0;
}

// The fold ignores the locale. When one string ends first, its NUL differs from the other's byte
// and decides the result; "Abc" against "abd" gives 'c' - 'd' = -1.
int pqCaseCompare(const char *a, const char *b) {
    auto fold = [](unsigned char c) -> unsigned char {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
    };
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (;; ++p, ++q) {
        unsigned char x = fold(*p);
        unsigned char y = fold(*q);
        if (x != y) return static_cast<int>(x) - static_cast<int>(y);
        if (x == '\0') return 0;
    }
}

char *pqSystemErrorText(int errnum, char *buffer, size_t size) {
    // The GNU form: the result is either buffer or a static message.
    return strerror_r(errnum, buffer, size);
}

int pqLookupUserEntry(uid_t uid, struct passwd *entry, char *buffer, size_t size,
                      struct passwd **result) {
    *result = nullptr;
    // getpwuid_r returns 0 with a NULL result when the user has no entry, so both are tested. A
    // buffer too small for the entry also ends as -1, with no retry.
    if (getpwuid_r(uid, entry, buffer, size, result) != 0 || *result == nullptr) {
        *result = nullptr;
        return -1;
    }
    return 0;
}

char *fe_getauthname(char *message) {
    (void)message;
    char *name = nullptr;
    globalLockHook(1);
    char work[kAccountWorkBuffer];
    struct passwd entry;
    struct passwd *found = nullptr;
    if (pqLookupUserEntry(geteuid(), &entry, work, sizeof work, &found) == 0 &&
        found->pw_name != nullptr) {
        // The name is duplicated while the hook is still held, and a failed lookup also reaches
        // the release below.
        name = strdup(found->pw_name);
    }
    globalLockHook(0);
    return name;
}

char *pqDescribeOs(void) {
    struct utsname info;
    if (uname(&info) != 0) return strdup("OS Info Unavailable");
    // The 3 covers two spaces and the NUL: "Linux", "6.1" and "x86_64" need 5 + 3 + 6 + 3 = 17
    // bytes.
    size_t size = strlen(info.sysname) + strlen(info.release) + strlen(info.machine) + 3;
    char *text = static_cast<char *>(malloc(size));
    if (text != nullptr) snprintf(text, size, "%s %s %s", info.sysname, info.release, info.machine);
    return text;
}

void pqRefreshClientOs(PGconn *conn) {
    conn->clientOs.reset();
    char *description = pqDescribeOs();
    if (description == nullptr) return;
    conn->clientOs.reset(copyPrefix(description, kClientOsMax));
    free(description);
}

void pqRefreshClientOsUser(PGconn *conn) {
    conn->clientOsUser.reset();
    char work[kOsUserWorkBuffer];
    struct passwd entry;
    struct passwd *found = nullptr;
    // This takes the real user id, where fe_getauthname takes the effective one; the two differ in
    // a set-user-ID program.
    if (pqLookupUserEntry(getuid(), &entry, work, sizeof work, &found) == 0 &&
        found->pw_name != nullptr) {
        conn->clientOsUser.reset(copyPrefix(found->pw_name, kClientOsUserMax));
    }
}

void pqWipeMemory(void *bytes, size_t size) {
    if (bytes != nullptr && size > 0) explicit_bzero(bytes, size);
}

void pqFreeSecret(char *text) {
    if (text == nullptr) return;
    // The length comes from the text itself, so the wipe ends at the first NUL and must run before
    // free.
    explicit_bzero(text, strlen(text));
    free(text);
}

int pqFindHomeDir(char *buffer, size_t size) {
    const char *home = getenv("ZEMSH_HOME");
    // A variable that is set but empty still counts as found and gives an empty path, without
    // asking the password database.
    if (home != nullptr) {
        if (size > 0) snprintf(buffer, size, "%s", home);
        return 0;
    }
    char work[kAccountWorkBuffer];
    struct passwd entry;
    struct passwd *found = nullptr;
    if (pqLookupUserEntry(geteuid(), &entry, work, sizeof work, &found) != 0 ||
        found->pw_dir == nullptr) {
        return -1;
    }
    if (size > 0) snprintf(buffer, size, "%s", found->pw_dir);
    return 0;
}
