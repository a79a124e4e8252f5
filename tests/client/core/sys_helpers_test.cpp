// Address resolution, socket blocking mode, ASCII case folding, error texts, password-database
// lookups, the default user name and the client machine description.
#include "core/sys_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/conn.h"
#include "connect/connection.h"

namespace {

// Scans user ids from 54321 up to 63999 and returns the first one getpwuid knows nothing about.
// Zero means the whole range is taken, so each caller asserts a nonzero result before using it;
// going on with 0 would test root instead of a missing account.
uid_t unusedUid() {
    for (uid_t candidate = 54321; candidate < 64000; ++candidate) {
        if (getpwuid(candidate) == nullptr) return candidate;
    }
    return 0;
}

TEST(CaseCompare, FoldsOnlyAsciiLetters) {
    struct Case {
        const char *name;
        const char *a;
        const char *b;
        int expected;
    };
    // Expected values are exact byte differences, not just signs. "abc" against "ABD" folds to
    // lower case and gives 'c' - 'd' = -1, and a shorter string contributes its terminating zero,
    // so "ab" against "abc" gives 0 - 99 = -99. The bracket and at-sign pairs differ by 32 just as
    // letter cases do, which catches folding by a blind bit flip. 0x80 against 'a' must be 128 -
    // 97 = 31; signed chars would make it negative.
    const Case cases[] = {
        {"equal after folding", "DEFAULT", "default", 0},
        {"mixed case", "DeFaUlT", "dEfAuLt", 0},
        {"both empty", "", "", 0},
        {"first differing folded bytes", "abc", "ABD", 'c' - 'd'},
        {"prefix is smaller", "ab", "abc", -'c'},
        {"longer is larger", "abc", "AB", 'c'},
        {"bracket is not a letter", "[", "{", '[' - '{'},
        {"at sign is not a letter", "@", "`", '@' - '`'},
        {"Latin-1 letters are not folded", "\xC4", "\xE4", 0xC4 - 0xE4},
        {"bytes compare unsigned", "\x80", "a", 0x80 - 'a'},
    };
    for (const Case &c : cases) EXPECT_EQ(pqCaseCompare(c.a, c.b), c.expected) << c.name;
}

// Matching is exact: upper case, a trailing space, a shortened name or an extra digit all yield 0,
// the same result as a null pointer.
TEST(ParseAddressFamily, ExactLowerCaseNames) {
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {{"ipv4", 1}, {"ipv6", 2},  {"IPv4", 0},  {"IPV6", 0}, {"ipv4 ", 0},
                          {"ipv", 0},  {"ipv46", 0}, {"", 0},      {"4", 0}};
    for (const Case &c : cases) EXPECT_EQ(pqParseAddressFamily(c.text), c.expected) << c.text;
    EXPECT_EQ(pqParseAddressFamily(nullptr), 0);
}

class FileFlags : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp writes the generated name back into this array, so it has to be writable and
        // cannot be a string literal.
        char pattern[] = "/tmp/zembra-flags-XXXXXX";
        fd_ = mkstemp(pattern);
        ASSERT_GE(fd_, 0);
        // Removing the name while the descriptor is open leaves the file usable, and it vanishes
        // when TearDown closes it, even after a failed test.
        unlink(pattern);
    }
    void TearDown() override { close(fd_); }
    // Masks F_GETFL down to the two flags under test, because the result also carries the access
    // mode, which mkstemp sets to read-write.
    int flags() const { return fcntl(fd_, F_GETFL) & (O_APPEND | O_NONBLOCK); }
    int fd_ = -1;
};

// O_APPEND is set first and must be gone afterwards: switching to non-blocking overwrites the
// status flags instead of adding to them. pqSetBlocking differs, as it clears O_NONBLOCK and
// leaves O_APPEND in place.
TEST_F(FileFlags, NonBlockingReplacesTheStatusFlags) {
    ASSERT_EQ(fcntl(fd_, F_SETFL, O_APPEND), 0);
    EXPECT_EQ(pqSetNonBlocking(fd_), 0);
    EXPECT_EQ(flags(), O_NONBLOCK);
}

TEST_F(FileFlags, BlockingKeepsTheOtherFlags) {
    ASSERT_EQ(fcntl(fd_, F_SETFL, O_APPEND | O_NONBLOCK), 0);
    EXPECT_EQ(pqSetBlocking(fd_), 0);
    EXPECT_EQ(flags(), O_APPEND);
}

TEST(BlockingMode, BadDescriptorFails) {
    EXPECT_EQ(pqSetNonBlocking(-1), -1);
    EXPECT_EQ(pqSetBlocking(-1), -1);
}

TEST(Resolve, EmptyHostIsLoopbackAndFailureClearsTheList) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *list = reinterpret_cast<struct addrinfo *>(&hints);  // stale value

    // With an empty host and no AI_PASSIVE in the hints, the result has to be 127.0.0.1. Port and
    // address are stored in network byte order, hence the ntohs and ntohl below.
    ASSERT_EQ(pqResolve("", "5433", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    auto *address = reinterpret_cast<struct sockaddr_in *>(list->ai_addr);
    EXPECT_EQ(ntohl(address->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(address->sin_port), 5433);
    pqReleaseAddresses(AF_INET, list);

    hints.ai_family = AF_INET6;
    ASSERT_EQ(pqResolve("::1", "5433", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, AF_INET6);
    pqReleaseAddresses(AF_INET6, list);

    hints.ai_family = AF_UNSPEC;
    // AI_NUMERICHOST rules out a name lookup, so the call fails at once and does not depend on the
    // machine's DNS setup.
    hints.ai_flags |= AI_NUMERICHOST;
    // Points the list at something non-null again, so the null check after the failed call proves
    // that pqResolve cleared it.
    list = reinterpret_cast<struct addrinfo *>(&hints);
    EXPECT_NE(pqResolve("not-a-number", "5433", &hints, &list), 0);
    EXPECT_EQ(list, nullptr);
    // Releasing a null list must be harmless, which lets callers clean up after a failed resolve.
    pqReleaseAddresses(0, nullptr);
}

TEST(SystemErrorText, GnuMessages) {
    char buffer[256];
    EXPECT_STREQ(pqSystemErrorText(ENOENT, buffer, sizeof buffer), "No such file or directory");
    EXPECT_STREQ(pqSystemErrorText(ECONNREFUSED, buffer, sizeof buffer), "Connection refused");
    EXPECT_STREQ(pqSystemErrorText(99999, buffer, sizeof buffer), "Unknown error 99999");
}

TEST(LookupUserEntry, FoundAndMissing) {
    // The string members of a passwd entry are pointers, so this storage has to live as long as
    // the entry is read.
    std::vector<char> work(8192);
    struct passwd entry;
    struct passwd *found = nullptr;
    ASSERT_EQ(pqLookupUserEntry(geteuid(), &entry, work.data(), work.size(), &found), 0);
    ASSERT_EQ(found, &entry);
    EXPECT_EQ(entry.pw_uid, geteuid());

    uid_t unused = unusedUid();
    ASSERT_NE(unused, 0u);
    // Preset to non-null so that the later check shows the lookup itself wrote null. A missing
    // account is reported as -1, the same value as a failed call.
    found = &entry;
    EXPECT_EQ(pqLookupUserEntry(unused, &entry, work.data(), work.size(), &found), -1);
    EXPECT_EQ(found, nullptr);

    // A work buffer too small for the entry is a failed call.
    char tiny[1];
    EXPECT_EQ(pqLookupUserEntry(geteuid(), &entry, tiny, sizeof tiny, &found), -1);
}

// Arguments passed to the lock hook in call order, 1 for acquire and 0 for release; a test clears
// it before use.
std::vector<int> lockCalls;
void recordingLock(int acquire) {
    lockCalls.push_back(acquire);
}

TEST(GetAuthName, LoginNameUnderTheLock) {
    PQlockHook saved = globalLockHook;
    globalLockHook = recordingLock;
    lockCalls.clear();
    char message[1024] = "";
    char *name = fe_getauthname(message);
    // The global hook is restored before the first ASSERT, because a failing ASSERT returns from
    // the test and would leave the recorder installed for later ones.
    globalLockHook = saved;

    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, getpwuid(geteuid())->pw_name);
    // Exactly one acquire followed by one release: a missing release, a second pair or a reversed
    // order all fail.
    EXPECT_EQ(lockCalls, (std::vector<int>{1, 0}));
    EXPECT_STREQ(message, "");
    free(name);
}

TEST(GetAuthName, NullWithoutAnAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to switch to a user id without an account";
    uid_t unused = unusedUid();
    ASSERT_NE(unused, 0u);
    // EXPECT_EXIT runs the block in a child process, so the changed user id never reaches the
    // other tests. Exit code 2 means the switch failed, 1 a wrong result, and 0 a null name with
    // the message left empty.
    EXPECT_EXIT(
        {
            if (seteuid(unused) != 0) _exit(2);
            char message[1024] = "";
            char *name = fe_getauthname(message);
            _exit(name == nullptr && message[0] == '\0' ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The three uname fields are joined by single spaces, for example "Linux 6.1.0 x86_64". The caller
// frees the returned text.
TEST(DescribeOs, SysnameReleaseMachine) {
    struct utsname info;
    ASSERT_EQ(uname(&info), 0);
    char *text = pqDescribeOs();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text),
              std::string(info.sysname) + " " + info.release + " " + info.machine);
    free(text);
}

// A bare connection with only the client description fields in use.
struct ClientFields {
    PGconn conn{};
};

TEST(RefreshClient, OsAndOsUserReplacePreviousValues) {
    ClientFields c;
    c.conn.clientOs.reset(strdup("old os"));
    c.conn.clientOsUser.reset(strdup("old user"));

    pqRefreshClientOs(&c.conn);
    char *expected = pqDescribeOs();
    ASSERT_NE(c.conn.clientOs.get(), nullptr);
    // The stored description holds at most 255 characters; substr leaves a shorter text whole, so
    // the check works for either length.
    EXPECT_EQ(std::string(c.conn.clientOs.get()), std::string(expected).substr(0, 255));
    free(expected);

    pqRefreshClientOsUser(&c.conn);
    ASSERT_NE(c.conn.clientOsUser.get(), nullptr);
    EXPECT_STREQ(c.conn.clientOsUser.get(), getpwuid(getuid())->pw_name);
}

// An old user name is stored first, so the null result shows that a failed lookup drops the
// previous value instead of keeping it.
TEST(RefreshClient, OsUserNullWithoutAnAccount) {
    if (getuid() != 0) GTEST_SKIP() << "needs to switch to a user id without an account";
    uid_t unused = unusedUid();
    ASSERT_NE(unused, 0u);
    EXPECT_EXIT(
        {
            // The real user id is what counts; the effective one stays root.
            if (setresuid(unused, 0, 0) != 0) _exit(2);
            ClientFields c;
            c.conn.clientOsUser.reset(strdup("old user"));
            pqRefreshClientOsUser(&c.conn);
            _exit(c.conn.clientOsUser == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// True when a child process may take a private mount namespace (root with CAP_SYS_ADMIN).
bool canMountPrivately() {
    // The attempt is made in a child because unshare would otherwise move the test process itself
    // into a new mount namespace.
    pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWNS) == 0 &&
                      mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    // The child > 0 test comes first since waitpid(-1) would wait for an unrelated child after a
    // failed fork. WEXITSTATUS has meaning only once WIFEXITED holds, so a child killed by a
    // signal counts as no.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Adds an account with a 200-character name to a copy of the account list and expects the stored
// name to be its first 127 characters. The unused id is picked before the list is extended, so the
// new line is the only one carrying it.
TEST(RefreshClient, LongLoginNameIsCutTo127Characters) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to give a user id a 200-character name";
    if (!canMountPrivately()) GTEST_SKIP() << "no mount namespace for a private account list";
    uid_t unused = unusedUid();
    ASSERT_NE(unused, 0u);
    const std::string longName(200, 'n');
    char pattern[] = "/tmp/zembra-passwd-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ifstream system("/etc/passwd");
        std::stringstream content;
        content << system.rdbuf();
        // The temporary stream is flushed and closed at the end of this statement, so the complete
        // list is on disk before the child mounts it. mkstemp created the file readable by its
        // owner only; the child can still read it because its effective id stays root.
        std::ofstream(pattern) << content.str() << longName << ":x:" << unused << ":" << unused
                               << "::/nonexistent:/bin/false\n";
    }
    // The child gets a mount namespace of its own (private, so nothing reaches the rest of
    // the machine) in which the extended account list stands in for /etc/passwd.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0) _exit(3);
            if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
            if (mount(pattern, "/etc/passwd", "none", MS_BIND, nullptr) != 0) _exit(3);
            if (setresuid(unused, 0, 0) != 0) _exit(2);
            ClientFields c;
            pqRefreshClientOsUser(&c.conn);
            _exit(c.conn.clientOsUser != nullptr && c.conn.clientOsUser.get() == longName.substr(0, 127)
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unlink(pattern);
}

}  // namespace
