// The password file: field matching with '\' escapes and '*', the lookup with its defaults
// for host and port, the permission check and its warning, chunked reading of long lines,
// and the home directory (ZEMSH_HOME first).
#include "connect/password_file.h"
#include "core/sys_helpers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/connect/option_env.h"

namespace {

// Writes .pgpass files with chosen content and modes into the fixture's directory and checks which
// password pqLookupPassword returns. ZEMSH_HOME points there, so setting that variable is how a
// test redirects the lookup. The field matcher is tested alone first, since each of the four
// leading fields of a line has to pass its rules before the rest counts as the password. Returned
// passwords go through take(), which frees them and yields a string where NULL and "" differ.
std::string show(const char *value) {
    return value != nullptr ? "\"" + std::string(value) + "\"" : "NULL";
}

// Takes ownership of a looked-up password.
std::string take(char *password) {
    // The text is copied before the free, so the result does not depend on the released memory. A
    // NULL password is harmless to free.
    std::string shown = show(password);
    free(password);
    return shown;
}

TEST(PasswordFieldMatches, Table) {
    struct Case {
        const char *name;
        const char *field;
        const char *wanted;
        int next;  // offset of the returned position, or -1 for NULL
    };
    // The offset points just past the separating colon. In the escaped colons row the field \:\:1
    // takes five characters and its colon sits at index 5, so the result is 6. A star needs that
    // colon as well, which is why "*" alone gives -1.
    const Case cases[] = {
        {"exact", "abc:rest", "abc", 4},
        {"star matches anything", "*:rest", "whatever", 2},
        {"star matches empty", "*:rest", "", 2},
        {"empty field, empty wanted", ":rest", "", 1},
        {"empty field, wanted text", ":rest", "a", -1},
        {"wanted shorter", "abc:rest", "ab", -1},
        {"wanted longer", "ab:rest", "abc", -1},
        {"different character", "abd:rest", "abc", -1},
        {"case-sensitive", "ABC:rest", "abc", -1},
        {"escaped colons", "\\:\\:1:rest", "::1", 6},
        {"escaped backslash", "a\\\\b:rest", "a\\b", 5},
        {"escaped letter", "\\a:rest", "a", 3},
        {"unescaped colon ends the field", "a:b:rest", "a:b", -1},
        {"line ends without separator", "abc", "abc", -1},
        {"line ends after backslash", "abc\\", "abc", -1},
        {"star at the end of the line", "*", "x", -1},
        {"empty line", "", "", -1},
    };
    for (const Case &c : cases) {
        const char *result = pqPasswordFieldMatches(c.field, c.wanted);
        int offset = result != nullptr ? static_cast<int>(result - c.field) : -1;
        EXPECT_EQ(offset, c.next) << c.name;
    }
    EXPECT_EQ(pqPasswordFieldMatches(nullptr, "a"), nullptr);
    EXPECT_EQ(pqPasswordFieldMatches("a:", nullptr), nullptr);
}

// Adds nothing to the base; it gives these tests their own suite name.
class PasswordFileTest : public OptionEnvTest {};

TEST_F(PasswordFileTest, LookupTable) {
    // Lines are tried from the top and the first match wins, so user late gets star-user and not
    // the line below it. The last entry has no newline and must still be read. Its user is
    // fallback and not a star, so that it cannot satisfy the rows that expect no password.
    writeFile(".pgpass",
              "# a comment line never matches a real host\n"
              "\n"
              "\\:\\:1:5433:db:ipv6user:v6-secret\n"
              "dbhost:5433:db:anyone-else:first\n"
              "dbhost:5433:db:*:star-user\n"
              "dbhost:5433:db:late:never-reached\n"
              "localhost:5433:db:local:local-pw\n"
              "localhost:6000:db:local:port-6000\n"
              "127.0.0.1:5433:db:numeric:numeric-pw\n"
              "odd\\\\host:5433:db:u:odd-pw\n"
              "special:5433:db:u:pa:ss\\w\\:*\n"
              "four:5433:db:u\n"
              "star4:5433:db:*\n"
              "empty:5433:db:u:\n"
              ":5433:db:blankhost:blank-pw\n"
              "*:*:*:fallback:fallback-pw");
    struct Case {
        const char *name;
        const char *host;
        const char *port;
        const char *database;
        const char *user;
        const char *password;
    };
    // Lines with four fields fail because the user field has no colon after it. The password is
    // the rest of the line with no unescaping, hence pa:ss\w\:* unchanged. An empty user has to be
    // refused before matching, since the star line for dbhost would otherwise accept it and return
    // star-user.
    const Case cases[] = {
        {"IPv6 host with escaped colons", "::1", "5433", "db", "ipv6user", "v6-secret"},
        {"exact line before the star line", "dbhost", "5433", "db", "anyone-else", "first"},
        {"star user", "dbhost", "5433", "db", "late", "star-user"},
        {"NULL host means localhost", nullptr, "5433", "db", "local", "local-pw"},
        {"NULL port means 5433", "localhost", nullptr, "db", "local", "local-pw"},
        {"other port", "localhost", "6000", "db", "local", "port-6000"},
        {"localhost does not match 127.0.0.1", "localhost", "5433", "db", "numeric", nullptr},
        {"numeric host", "127.0.0.1", "5433", "db", "numeric", "numeric-pw"},
        {"escaped backslash in host", "odd\\host", "5433", "db", "u", "odd-pw"},
        {"password taken literally", "special", "5433", "db", "u", "pa:ss\\w\\:*"},
        {"four fields never match", "four", "5433", "db", "u", nullptr},
        {"four fields ending in a star never match", "star4", "5433", "db", "u", nullptr},
        {"empty password", "empty", "5433", "db", "u", ""},
        {"empty host is used as it is", "", "5433", "db", "blankhost", "blank-pw"},
        {"all stars", "anywhere", "1", "x", "fallback", "fallback-pw"},
        {"no matching line", "nohost", "5433", "db", "nobody", nullptr},
        {"empty database", "dbhost", "5433", "", "late", nullptr},
        {"NULL database", "dbhost", "5433", nullptr, "late", nullptr},
        {"empty user", "dbhost", "5433", "db", "", nullptr},
        {"NULL user", "dbhost", "5433", "db", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take(pqLookupPassword(c.host, c.port, c.database, c.user)), show(c.password))
            << c.name;
    }
}

TEST_F(PasswordFileTest, LongLinesAreReadInChunks) {
    // 638 characters fill one chunk; what follows on the same line is read as a line of its
    // own, so the entry hidden behind the padding is found.
    std::string padding(638, '#');
    std::string huge(20000, 'y');
    // The first read takes just the padding, so the second one begins at h:5433. The 20000
    // characters that follow make 31 full chunks and a rest of 222, none of which matches, and the
    // entry after them is read from its start.
    writeFile(".pgpass", padding + "h:5433:db:split:behind-padding\n" + huge + "\n" +
                             "h:5433:db:after:after-huge\n");
    EXPECT_EQ(take(pqLookupPassword("h", "5433", "db", "split")), show("behind-padding"));
    EXPECT_EQ(take(pqLookupPassword("h", "5433", "db", "after")), show("after-huge"));

    // A field running past the chunk never matches a value that spans the cut.
    std::string longUser(700, 'u');
    // The text before the user takes 10 characters, leaving room for 628 of the 700 in the first
    // chunk. That piece ends without a colon, and the remaining 72 are compared as a host.
    writeFile(".pgpass", "h:5433:db:" + longUser + ":pw\n");
    EXPECT_EQ(take(pqLookupPassword("h", "5433", "db", longUser.c_str())), "NULL");
}

TEST_F(PasswordFileTest, PermissionsMustBeOwnerOnly) {
    struct Case {
        const char *name;
        mode_t mode;
        bool used;
    };
    // Owner write permission is not required, as 0400 shows. Any group or world bit is enough to
    // refuse the file: 0610 grants the group no reading at all and still gets the same warning.
    const Case cases[] = {
        {"0600 used", 0600, true},
        {"0400 used", 0400, true},
        {"0640 refused", 0640, false},
        {"0604 refused", 0604, false},
        {"0610 refused", 0610, false},
    };
    const std::string path = dir_ + "/.pgpass";
    const std::string warning = "WARNING: Password file [" + path +
                                "] has world or group read access; permission should be u=rw "
                                "(0600)\n";
    for (const Case &c : cases) {
        writeFile(".pgpass", "h:5433:db:u:pw\n", c.mode);
        // The capture encloses just the lookup, so the text compared below is exactly what that
        // call printed.
        testing::internal::CaptureStderr();
        std::string password = take(pqLookupPassword("h", "5433", "db", "u"));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(password, c.used ? show("pw") : "NULL") << c.name;
        EXPECT_EQ(err, c.used ? "" : warning) << c.name;
    }
}

// Neither an absent file nor an absent directory is worth a warning, unlike a file with the wrong
// permissions.
TEST_F(PasswordFileTest, MissingFileOrHomeGivesNoPasswordSilently) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(take(pqLookupPassword("h", "5433", "db", "u")), "NULL");
    setVar("ZEMSH_HOME", dir_ + "/does-not-exist");
    EXPECT_EQ(take(pqLookupPassword("h", "5433", "db", "u")), "NULL");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PasswordFileTest, ZemshHomeChoosesTheFile) {
    std::string other = dir_ + "/other-home";
    // writeFile does not create directories, so this one has to exist before the second file is
    // written.
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    writeFile(".pgpass", "h:5433:db:u:first-home\n");
    writeFile("other-home/.pgpass", "h:5433:db:u:second-home\n");
    EXPECT_EQ(take(pqLookupPassword("h", "5433", "db", "u")), show("first-home"));
    // The variable is read on each lookup and not remembered, so the change takes effect at once.
    setVar("ZEMSH_HOME", other);
    EXPECT_EQ(take(pqLookupPassword("h", "5433", "db", "u")), show("second-home"));
}

TEST_F(PasswordFileTest, FindHomeDir) {
    char buffer[1024];
    setVar("ZEMSH_HOME", "/some/where");
    ASSERT_EQ(pqFindHomeDir(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "/some/where");

    // Six bytes hold five characters and the terminator, so /some/where is cut to /some. The
    // result is still 0: truncation is not reported.
    char small[6];
    ASSERT_EQ(pqFindHomeDir(small, sizeof small), 0);
    EXPECT_STREQ(small, "/some");

    // An empty value counts as set and is returned as it is, without falling back to the account's
    // home directory.
    setVar("ZEMSH_HOME", "");
    ASSERT_EQ(pqFindHomeDir(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");

    // Once the variable is unset, the home directory comes from the account of the effective user.
    clearVar("ZEMSH_HOME");
    struct passwd *entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(pqFindHomeDir(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, entry->pw_dir);
}

}  // namespace
