// Connection strings, the order in which unset options are filled (text, service file,
// ZEMSH_ and PG variables, compiled defaults, login name), the copy into a connection and
// option completion.
#include "connect/options.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/connect/option_env.h"
#include "core/conn.h"

namespace {

// Checks how a connection string becomes an option array and how that array then fills a PGconn.
// The parser tests go through OptionsTest::parse(), which returns an owning Options and leaves any
// message in error_. The later tests use a TestConn, where pqApplyOptions parses and copies and
// must run before pqCompleteOptions, which settles the database name, password, socket path and
// sslmode. The base fixture clears the option variables, so compiled defaults show through unless
// a test sets something. The login name comes from the effective user id and is "" when that id
// has no account.
std::string loginName() {
    struct passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// NULL becomes the bare word NULL and an empty string becomes a pair of quotes, so EXPECT_EQ on
// two results tells an unset option from an empty one and prints both readably.
std::string show(const char *value) {
    return value != nullptr ? "\"" + std::string(value) + "\"" : "NULL";
}

// An option array that frees itself.
struct Options {
    // Owned by this object, and null after a failed parse.
    ConnOption *array = nullptr;
    explicit Options(ConnOption *a) : array(a) {}
    // Two copies would free the same array twice. parse() can still return an Options by value,
    // because C++17 builds the result directly in the caller's object.
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
    ~Options() { PQfreeOptions(array); }
    // Gives NULL for an unset option as well as for an unknown keyword, so a misspelt keyword in a
    // table row that expects nullptr would still pass.
    const char *operator[](const char *keyword) const { return pqOptionValue(array, keyword); }
};

// A bare connection object with the fields the option code touches; built here so that the
// tests do not depend on the connection lifecycle code.
struct TestConn {
    PGconn conn{};
    TestConn() {
        textBufferInit(&conn.errorText);
        // A start value that the tests can recognise: success has to leave it alone, while a bad
        // option has to turn it into CONN_BAD_OPTIONS.
        conn.connState = CONN_FAILED;
    }
    ~TestConn() { textBufferRelease(&conn.errorText); }
    // Lets a test write conn->hostName for a PGconn field, while conn.conn and conn.error() still
    // reach the wrapper itself.
    PGconn *operator->() { return &conn; }
    std::string error() const { return conn.errorText.text; }
};

class OptionsTest : public OptionEnvTest {
protected:
    // The buffer is filled with an old message first, so a test that compares the whole error text
    // also proves that the parser replaces earlier text instead of adding to it.
    Options parse(const char *text) {
        textBufferFormat(&error_, "previous error\n");
        return Options(pqParseConnectionString(text, &error_));
    }
    // A fatal failure in the base SetUp returns from that function alone, so error_ is still
    // initialised here before TearDown, which GoogleTest runs in that case too, releases it.
    void SetUp() override {
        OptionEnvTest::SetUp();
        textBufferInit(&error_);
    }
    // The base call has to stay: it restores the variables and removes the directory, and without
    // it later tests in the same process would inherit this test's environment.
    void TearDown() override {
        textBufferRelease(&error_);
        OptionEnvTest::TearDown();
    }
    // Shared by every parse() in a test and overwritten by each, so a message has to be checked
    // before the next call.
    TextBuffer error_;
};

// Pins the row order, which the checks by index below depend on: row 3 is password, 5 is dbname, 9
// is preferred_address_family and 12 is requiressl.
TEST(OptionTables, RowsInOrderWithDefaults) {
    const char *names[] = {"authtype", "service", "user", "password", "connect_timeout", "dbname",
                           "host", "hostaddr", "port", "preferred_address_family", "tty",
                           "options", "requiressl", "sslmode", "krbsrvname", "krbhostname"};
    // The bound comes from the table and not from names, so an option added to the table needs its
    // name added at the same position here.
    for (int i = 0; i < pqOptionCount; ++i) {
        EXPECT_STREQ(connectionOptions[i].optionName, names[i]) << "row " << i;
        EXPECT_EQ(connectionOptions[i].value, nullptr) << names[i];
    }
    // The row after the last option has a null name. The loop in OptionEnvTest::SetUp that clears
    // the variables stops at this row.
    EXPECT_EQ(connectionOptions[pqOptionCount].optionName, nullptr);
    EXPECT_STREQ(connectionOptions[5].primaryEnv, "ZEMSH_DATABASE");
    EXPECT_STREQ(connectionOptions[5].fallbackEnv, "PGDATABASE");
    EXPECT_STREQ(connectionOptions[9].primaryEnv, "ZEMSH_AFPREF");
    EXPECT_STREQ(connectionOptions[3].displayFlag, "*");
    EXPECT_STREQ(connectionOptions[12].displayFlag, "D");

    EXPECT_STREQ(environmentParameters[0].serverParameter, "datestyle");
    EXPECT_STREQ(environmentParameters[1].primaryEnv, "ZEMSH_TZ");
    EXPECT_STREQ(environmentParameters[1].fallbackEnv, "PGTZ");
    EXPECT_STREQ(environmentParameters[2].serverParameter, "geqo");
    EXPECT_EQ(environmentParameters[3].primaryEnv, nullptr);
    EXPECT_EQ(environmentParameters[3].fallbackEnv, nullptr);
}

// An empty string, PQconnectionDefaults() and a string of blanks must all give the same sixteen
// values.
TEST_F(OptionsTest, EmptyStringGivesAllDefaults) {
    struct Expect {
        const char *keyword;
        const char *value;
    };
    const std::string user = loginName();
    // nullptr and "" are different results here: host and dbname stay unset, while tty and options
    // have an empty default. The user row points into the string above, which therefore has to
    // outlive the table.
    const Expect expected[] = {
        {"authtype", ""},    {"service", nullptr},  {"user", user.c_str()},
        {"password", nullptr}, {"connect_timeout", nullptr}, {"dbname", nullptr},
        {"host", nullptr},   {"hostaddr", nullptr}, {"port", "5433"},
        {"preferred_address_family", nullptr},      {"tty", ""},
        {"options", ""},     {"requiressl", "0"},   {"sslmode", "prefer"},
        {"krbsrvname", "zembra"},                   {"krbhostname", ""},
    };
    // For an id without an account loginName() gives "" but the parser leaves user unset, so the
    // comparison below would fail for a reason unrelated to defaults.
    ASSERT_FALSE(user.empty());
    Options parsed = parse("");
    Options defaults(PQconnectionDefaults());
    Options blank = parse(" \t\n ");
    for (Options *options : {&parsed, &defaults, &blank}) {
        ASSERT_NE(options->array, nullptr) << error_.text;
        for (const Expect &e : expected) {
            EXPECT_EQ(show((*options)[e.keyword]), show(e.value)) << e.keyword;
        }
    }
    // Keywords are case-sensitive: port holds 5433 in this array, yet "Port" finds nothing.
    EXPECT_EQ(pqOptionValue(parsed.array, "Port"), nullptr);
    EXPECT_EQ(pqOptionValue(parsed.array, "nosuch"), nullptr);
    // Null has to be accepted, since ~Options passes it on after every failed parse.
    PQfreeOptions(nullptr);
}

TEST_F(OptionsTest, GrammarAcceptedForms) {
    struct Case {
        const char *name;
        const char *text;
        const char *keyword;
        const char *value;
    };
    // C++ escaping doubles the backslashes, so the escaped backslash row really parses host='a\\b'
    // and expects a\b. Blanks after an equals sign are skipped before the value is read, which is
    // why "host= port=5433" gives host the value port=5433. The port row on the same text then
    // sees the compiled default, not the number from the string.
    const Case cases[] = {
        {"plain pair", "host=db1", "host", "db1"},
        {"blanks around equals", "host  =  db1 port=7", "host", "db1"},
        {"pair after blanks around equals", "host  =  db1 port=7", "port", "7"},
        {"tabs and newlines are blanks", "\thost\n=\r\vdb1\f", "host", "db1"},
        {"quoted value with blanks", "host='a b  c'", "host", "a b  c"},
        {"quoted escaped quote", "host='it\\'s'", "host", "it's"},
        {"quoted escaped backslash", "host='a\\\\b'", "host", "a\\b"},
        {"quoted escaped letter", "host='\\x'", "host", "x"},
        {"quoted empty", "host='' port=1", "host", ""},
        {"keyword right after closing quote", "host='x'port=9", "port", "9"},
        {"unquoted escaped blank", "host=a\\ b", "host", "a b"},
        {"unquoted escaped backslash", "host=a\\\\b", "host", "a\\b"},
        {"unquoted trailing backslash dropped", "host=abc\\", "host", "abc"},
        {"unquoted quote inside", "host=a'b", "host", "a'b"},
        {"empty value at the end", "host=", "host", ""},
        {"empty value takes the next pair", "host= port=5433", "host", "port=5433"},
        {"port then keeps its default", "host= port=5433", "port", "5433"},
        {"value may contain equals", "options=-ca=b", "options", "-ca=b"},
        {"repeated keyword keeps the last", "host=a host=b", "host", "b"},
        {"authtype accepted", "authtype=krb5", "authtype", "krb5"},
    };
    for (const Case &c : cases) {
        Options options = parse(c.text);
        ASSERT_NE(options.array, nullptr) << c.name << ": " << error_.text;
        EXPECT_EQ(show(options[c.keyword]), show(c.value)) << c.name;
    }
}

TEST_F(OptionsTest, GrammarErrorsReplaceTheErrorText) {
    struct Case {
        const char *name;
        const char *text;
        const char *error;
    };
    // After a keyword and blanks the next character has to be an equals sign, so "host port=5433"
    // complains about host and not about port. A backslash makes the following quote part of the
    // value, which leaves 'abc\' open. In the last row the value is read to its end before the
    // keyword is looked up, so the quote is reported and not the unknown name.
    const Case cases[] = {
        {"keyword alone", "host", "missing \"=\" after \"host\" in connection info string\n"},
        {"keyword then blanks", "host   ", "missing \"=\" after \"host\" in connection info string\n"},
        {"keyword then another pair", "host port=5433",
         "missing \"=\" after \"host\" in connection info string\n"},
        {"second keyword without equals", "host=a dbname",
         "missing \"=\" after \"dbname\" in connection info string\n"},
        {"equals with no keyword", "=x", "invalid connection option \"\"\n"},
        {"keyword in capitals", "HOST=x", "invalid connection option \"HOST\"\n"},
        {"unknown keyword", "host=a colour=blue", "invalid connection option \"colour\"\n"},
        {"connsettings is not a library option", "connsettings='set x'",
         "invalid connection option \"connsettings\"\n"},
        {"unterminated quote", "host='abc", "unterminated quoted string in connection info string\n"},
        {"unterminated empty quote", "host='", "unterminated quoted string in connection info string\n"},
        {"input ends after backslash", "host='abc\\",
         "unterminated quoted string in connection info string\n"},
        {"escaped closing quote", "host='abc\\'",
         "unterminated quoted string in connection info string\n"},
        {"quote checked before keyword", "nosuch='abc",
         "unterminated quoted string in connection info string\n"},
    };
    for (const Case &c : cases) {
        Options options = parse(c.text);
        EXPECT_EQ(options.array, nullptr) << c.name;
        EXPECT_STREQ(error_.text, c.error) << c.name;
    }
}

// Null text is no error; it yields the compiled defaults just as "" does.
TEST_F(OptionsTest, NullTextParsesAsEmpty) {
    Options options(pqParseConnectionString(nullptr, &error_));
    ASSERT_NE(options.array, nullptr);
    EXPECT_STREQ(options["port"], "5433");
}

TEST_F(OptionsTest, EnvironmentFillsUnsetOptions) {
    struct Var {
        const char *name;
        const char *value;
    };
    struct Case {
        const char *name;
        std::vector<Var> vars;
        const char *text;
        const char *keyword;
        const char *value;
    };
    // What counts is whether a variable is set, not whether it has text: an empty ZEMSH_PORT beats
    // PGPORT=2 and leaves port as "", and an empty PGUSER keeps the login name from being used.
    const Case cases[] = {
        {"PG variable alone", {{"PGPORT", "2"}}, "", "port", "2"},
        {"ZEMSH variable alone", {{"ZEMSH_PORT", "1"}}, "", "port", "1"},
        {"ZEMSH wins over PG", {{"ZEMSH_PORT", "1"}, {"PGPORT", "2"}}, "", "port", "1"},
        {"empty ZEMSH still wins", {{"ZEMSH_PORT", ""}, {"PGPORT", "2"}}, "", "port", ""},
        {"empty PG counts as set", {{"PGSSLMODE", ""}}, "", "sslmode", ""},
        {"string beats both", {{"ZEMSH_PORT", "1"}, {"PGPORT", "2"}}, "port=3", "port", "3"},
        {"dbname from ZEMSH_DATABASE", {{"ZEMSH_DATABASE", "z"}, {"PGDATABASE", "p"}}, "",
         "dbname", "z"},
        {"dbname from PGDATABASE", {{"PGDATABASE", "p"}}, "", "dbname", "p"},
        {"user from ZEMSH_USER", {{"ZEMSH_USER", "zu"}, {"PGUSER", "pu"}}, "", "user", "zu"},
        {"empty user is kept", {{"PGUSER", ""}}, "", "user", ""},
        {"family from ZEMSH_AFPREF", {{"ZEMSH_AFPREF", "ipv6"}, {"PGAFPREF", "ipv4"}}, "",
         "preferred_address_family", "ipv6"},
        {"password from PGPASSWORD", {{"PGPASSWORD", "pw"}}, "", "password", "pw"},
        {"ZEMSH_SERVICE fills service", {{"ZEMSH_SERVICE", "s"}}, "", "service", "s"},
        {"krbsrvname from PG", {{"PGKRBSRVNAME", "k"}}, "", "krbsrvname", "k"},
    };
    for (const Case &c : cases) {
        for (const Var &v : c.vars) setVar(v.name, v.value);
        Options options = parse(c.text);
        ASSERT_NE(options.array, nullptr) << c.name << ": " << error_.text;
        EXPECT_EQ(show(options[c.keyword]), show(c.value)) << c.name;
        // Each case has to start clean. If ZEMSH_DATABASE=z were left behind, the later row that
        // expects p from PGDATABASE would get z. The values from before the test come back in
        // TearDown.
        for (const Var &v : c.vars) clearVar(v.name);
    }
}

TEST_F(OptionsTest, ServiceFileSitsBetweenStringAndEnvironment) {
    // Found through PGSYSCONFDIR, which the fixture points at the temporary directory.
    writeFile("zb_service.conf",
              "[main]\n"
              "host=svchost\n"
              "port=6000\n"
              "sslmode=require\n");
    // ZEMSH_HOST and PGPORT compete with entries in the file, while ZEMSH_USER supplies an option
    // that the file does not mention.
    setVar("ZEMSH_HOST", "envhost");
    setVar("PGPORT", "7000");
    setVar("ZEMSH_USER", "envuser");

    Options fromString = parse("service=main host=mine");
    ASSERT_NE(fromString.array, nullptr) << error_.text;
    EXPECT_STREQ(fromString["host"], "mine");        // string over service file
    EXPECT_STREQ(fromString["port"], "6000");        // service file over environment
    EXPECT_STREQ(fromString["sslmode"], "require");  // service file over compiled default
    EXPECT_STREQ(fromString["user"], "envuser");     // environment where the file is silent

    // With no service in the string, PGSERVICE chooses the section. The file's svchost then beats
    // envhost, and the service option itself reports main.
    setVar("PGSERVICE", "main");
    Options fromPgService = parse("");
    ASSERT_NE(fromPgService.array, nullptr) << error_.text;
    EXPECT_STREQ(fromPgService["host"], "svchost");
    EXPECT_STREQ(fromPgService["service"], "main");

    // ZEMSH_SERVICE does not choose a section; it only fills the service option afterwards.
    clearVar("PGSERVICE");
    setVar("ZEMSH_SERVICE", "main");
    Options fromZemshService = parse("");
    ASSERT_NE(fromZemshService.array, nullptr) << error_.text;
    // Had the section been applied, these two would be svchost and 6000.
    EXPECT_STREQ(fromZemshService["host"], "envhost");
    EXPECT_STREQ(fromZemshService["port"], "7000");
    EXPECT_STREQ(fromZemshService["service"], "main");
}

// The string itself is well formed both times, yet a named service that cannot be read makes the
// whole parse return null instead of falling back to the environment.
TEST_F(OptionsTest, ServiceFileErrorFailsTheParse) {
    Options missing = parse("service=main");
    EXPECT_EQ(missing.array, nullptr);
    EXPECT_EQ(std::string(error_.text),
              "ERROR: Service file '" + dir_ + "/zb_service.conf' not found\n");

    writeFile("zb_service.conf", "[main]\nhost\n");
    Options syntax = parse("service=main");
    EXPECT_EQ(syntax.array, nullptr);
    EXPECT_EQ(std::string(error_.text),
              "ERROR: syntax error in service file '" + dir_ + "/zb_service.conf', line 2\n");
}

// The child reports through its exit code: 2 when the switch of user fails, 1 when the parse fails
// or user has a value, and 0 when user is NULL as expected.
TEST_F(OptionsTest, UserUnsetWhenNoLoginName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to switch to a user id without an account";
    // Zero means that no free id was found. It cannot clash with a result, as the search starts at
    // 54321.
    uid_t unused = 0;
    for (uid_t candidate = 54321; candidate < 64000; ++candidate) {
        if (getpwuid(candidate) == nullptr) {
            unused = candidate;
            break;
        }
    }
    ASSERT_NE(unused, 0u);
    // The switch happens in a child so that this process keeps its identity.
    EXPECT_EXIT(
        {
            if (seteuid(unused) != 0) _exit(2);
            TextBuffer error;
            textBufferInit(&error);
            ConnOption *options = pqParseConnectionString("dbname=x", &error);
            bool ok = options != nullptr && pqOptionValue(options, "user") == nullptr;
            PQfreeOptions(options);
            textBufferRelease(&error);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Covers the plain copy from options to fields, first with nearly every option given and then with
// none.
TEST_F(OptionsTest, ApplyCopiesOptionsIntoTheConnection) {
    TestConn conn;
    ASSERT_EQ(pqApplyOptions(
        &conn.conn,
        "host=h1 hostaddr=10.0.0.1 port=99 tty=t options='-c x' dbname=d user=u password=p "
        "connect_timeout=5 sslmode=allow krbsrvname=ks krbhostname=kh authtype=ignored"), 0);
    struct Field {
        const char *name;
        const char *actual;
        const char *expected;
    };
    // Port and timeout are kept as text at this stage. The host is stored twice, and socketPath
    // stays null because pqCompleteOptions is the step that fills it.
    const Field fields[] = {
        {"hostName", conn->hostName.get(), "h1"},
        {"hostNameCopy", conn->hostNameCopy.get(), "h1"},
        {"hostAddress", conn->hostAddress.get(), "10.0.0.1"},
        {"portText", conn->portText.get(), "99"},
        {"ttyName", conn->ttyName.get(), "t"},
        {"serverOptions", conn->serverOptions.get(), "-c x"},
        {"databaseName", conn->databaseName.get(), "d"},
        {"userName", conn->userName.get(), "u"},
        {"password", conn->password.get(), "p"},
        {"connectTimeoutText", conn->connectTimeoutText.get(), "5"},
        {"sslMode", conn->sslMode.get(), "allow"},
        {"kerberosServiceName", conn->kerberosServiceName.get(), "ks"},
        {"kerberosHostName", conn->kerberosHostName.get(), "kh"},
        {"socketPath", conn->socketPath.get(), nullptr},
    };
    for (const Field &f : fields) EXPECT_EQ(show(f.actual), show(f.expected)) << f.name;
    // The two host strings have to be separate allocations, since completion can take hostName
    // away while hostNameCopy must keep its text.
    EXPECT_NE(conn->hostName.get(), conn->hostNameCopy.get());
    EXPECT_EQ(conn->preferredFamily, 0);
    EXPECT_EQ(conn->connState, CONN_FAILED);

    // Options without a default have to arrive as null fields and not as empty strings, while
    // port, sslmode and krbsrvname bring their compiled defaults along.
    TestConn defaults;
    ASSERT_EQ(pqApplyOptions(&defaults.conn, ""), 0);
    EXPECT_EQ(defaults->hostName.get(), nullptr);
    EXPECT_EQ(defaults->password.get(), nullptr);
    EXPECT_EQ(defaults->connectTimeoutText.get(), nullptr);
    EXPECT_STREQ(defaults->portText.get(), "5433");
    EXPECT_STREQ(defaults->sslMode.get(), "prefer");
    EXPECT_STREQ(defaults->kerberosServiceName.get(), "zembra");
}

TEST_F(OptionsTest, ApplyRequireSslAndAddressFamily) {
    struct Case {
        const char *name;
        const char *text;
        const char *sslMode;
        int family;
    };
    // For requiressl the first character decides: 10 counts as on, yes does not, and on replaces
    // whatever sslmode says. Family is 1 for ipv4, 2 for ipv6 and 0 for other text such as IPv4,
    // because the comparison is case-sensitive.
    const Case cases[] = {
        {"requiressl 1 overrides sslmode", "requiressl=1 sslmode=disable", "require", 0},
        {"requiressl starting with 1", "requiressl=10 sslmode=allow", "require", 0},
        {"requiressl 0 keeps sslmode", "requiressl=0 sslmode=disable", "disable", 0},
        {"requiressl yes is not 1", "requiressl=yes sslmode=allow", "allow", 0},
        {"ipv4", "preferred_address_family=ipv4", "prefer", 1},
        {"ipv6", "preferred_address_family=ipv6", "prefer", 2},
        {"capitals give no preference", "preferred_address_family=IPv4", "prefer", 0},
        {"empty gives no preference", "preferred_address_family=", "prefer", 0},
    };
    for (const Case &c : cases) {
        TestConn conn;
        ASSERT_EQ(pqApplyOptions(&conn.conn, c.text), 0) << c.name;
        EXPECT_STREQ(conn->sslMode.get(), c.sslMode) << c.name;
        EXPECT_EQ(conn->preferredFamily, c.family) << c.name;
    }

    // The override also works from the environment. The parser fills requiressl from PGREQUIRESSL,
    // and applying it then turns the string's own sslmode=disable into require.
    setVar("PGREQUIRESSL", "1");
    TestConn fromEnv;
    ASSERT_EQ(pqApplyOptions(&fromEnv.conn, "sslmode=disable"), 0);
    EXPECT_STREQ(fromEnv->sslMode.get(), "require");
}

// The valid host=a comes before the bad keyword, yet hostName stays null: nothing is copied unless
// the whole string parses. The old text has to be gone from the message.
TEST_F(OptionsTest, ApplyFailureMarksBadOptions) {
    TestConn conn;
    textBufferFormat(&conn->errorText, "old text\n");
    EXPECT_EQ(pqApplyOptions(&conn.conn, "host=a bogus=1"), -1);
    EXPECT_EQ(conn->connState, CONN_BAD_OPTIONS);
    EXPECT_EQ(conn.error(), "invalid connection option \"bogus\"\n");
    EXPECT_EQ(conn->hostName.get(), nullptr);
}

TEST_F(OptionsTest, CompleteDefaultsDatabaseToUser) {
    struct Case {
        const char *name;
        const char *text;
        const char *database;
    };
    // An empty dbname is treated like a missing one here, although the parser keeps the two apart.
    const Case cases[] = {
        {"no dbname", "user=alice", "alice"},
        {"empty dbname", "user=alice dbname=''", "alice"},
        {"given dbname kept", "user=alice dbname=sales", "sales"},
    };
    for (const Case &c : cases) {
        TestConn conn;
        ASSERT_EQ(pqApplyOptions(&conn.conn, c.text), 0) << c.name;
        ASSERT_EQ(pqCompleteOptions(&conn.conn), 0) << c.name;
        EXPECT_STREQ(conn->databaseName.get(), c.database) << c.name;
    }
    // Two defaults in a row: the parser takes user from the login name, and completion then copies
    // it to the database.
    TestConn fromLogin;
    ASSERT_EQ(pqApplyOptions(&fromLogin.conn, ""), 0);
    ASSERT_EQ(pqCompleteOptions(&fromLogin.conn), 0);
    EXPECT_EQ(show(fromLogin->databaseName.get()), show(loginName().c_str()));
}

TEST_F(OptionsTest, CompletePasswordFromOptionOrFile) {
    // The third field matches because the database defaults to the user before the password is
    // looked up: user=alice alone searches for localhost, 5433, alice, alice.
    writeFile(".pgpass", "localhost:5433:alice:alice:from-file\n", 0600);
    struct Case {
        const char *name;
        const char *text;
        const char *password;
        bool missing;
    };
    const Case cases[] = {
        {"found in the file", "user=alice", "from-file", false},
        {"supplied wins over the file", "user=alice password=given", "given", false},
        {"supplied empty is not missing", "user=alice password=''", "", false},
        {"no matching line", "user=bob", "", true},
        {"host is matched as given", "user=alice host=127.0.0.1", "", true},
    };
    for (const Case &c : cases) {
        TestConn conn;
        // Starts as the opposite of the expected value, so the check passes only if
        // pqCompleteOptions really writes the flag.
        conn->passwordMissing = !c.missing;
        ASSERT_EQ(pqApplyOptions(&conn.conn, c.text), 0) << c.name;
        ASSERT_EQ(pqCompleteOptions(&conn.conn), 0) << c.name;
        EXPECT_STREQ(conn->password.get(), c.password) << c.name;
        EXPECT_EQ(conn->passwordMissing, c.missing) << c.name;
    }
}

TEST_F(OptionsTest, CompleteMovesSocketPathOutOfHost) {
    // The first field is the socket path. A lookup after the move would pass a null host, which
    // means localhost, and this line would not match.
    writeFile(".pgpass", "/tmp/sock:5433:db:u:socket-pw\n", 0600);
    TestConn conn;
    ASSERT_EQ(pqApplyOptions(&conn.conn, "host=/tmp/sock dbname=db user=u"), 0);
    ASSERT_EQ(pqCompleteOptions(&conn.conn), 0);
    EXPECT_EQ(conn->hostName.get(), nullptr);
    EXPECT_STREQ(conn->socketPath.get(), "/tmp/sock");
    EXPECT_STREQ(conn->hostNameCopy.get(), "/tmp/sock");
    EXPECT_STREQ(conn->password.get(), "socket-pw");  // looked up before the host moved
}

TEST_F(OptionsTest, CompleteValidatesSslMode) {
    struct Case {
        const char *name;
        const char *mode;
        bool valid;
    };
    const Case cases[] = {
        {"disable", "disable", true},     {"allow", "allow", true},
        {"prefer", "prefer", true},       {"require", "require", true},
        {"verify-ca", "verify-ca", true}, {"verify-full", "verify-full", true},
        {"capital letter", "Require", false}, {"all capitals", "DISABLE", false},
        {"empty", "", false},             {"prefix", "verify", false},
        {"trailing blank", "allow ", false},
    };
    for (const Case &c : cases) {
        TestConn conn;
        ASSERT_EQ(pqApplyOptions(&conn.conn, "user=u"), 0) << c.name;
        // The mode is put straight into the field after the apply step, so values such as "" and
        // "allow " reach the check unchanged by the connection string grammar.
        conn->sslMode.reset();
        conn->sslMode.reset(strdup(c.mode));
        textBufferFormat(&conn->errorText, "old\n");
        EXPECT_EQ(pqCompleteOptions(&conn.conn) == 0, c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(conn->connState, CONN_FAILED) << c.name;
        } else {
            EXPECT_EQ(conn->connState, CONN_BAD_OPTIONS) << c.name;
            EXPECT_EQ(conn.error(), "invalid sslmode value: \"" + std::string(c.mode) + "\"\n")
                << c.name;
        }
    }

    // A null sslMode is different from the empty one rejected above: completion accepts it and
    // fills in prefer.
    TestConn unset;
    ASSERT_EQ(pqApplyOptions(&unset.conn, "user=u"), 0);
    unset->sslMode.reset();
    unset->sslMode.reset();
    EXPECT_EQ(pqCompleteOptions(&unset.conn), 0);
    EXPECT_STREQ(unset->sslMode.get(), "prefer");
}

}  // namespace
