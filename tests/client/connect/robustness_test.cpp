// Connection set-up against bad input: connection strings, service files and password files
// of random bytes, long lines, odd quoting and escapes, and the authentication state machine
// fed mutated answers to the start-up packet over a socket pair. Whatever arrives, parsing
// ends with options or with an error text, a lookup ends with a password or none, the state
// machine ends ready or failed with a text, and nothing leaks (the sanitizer build checks the
// rest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/connect/auth_driver.h"
#include "client/connect/option_env.h"
#include "client/protocol/server_streams.h"
#include "connect/password_file.h"
#include "connect/service_file.h"
#include "support/mutator.h"

namespace {

// Feeds strings and files to the option code and accepts either outcome if it is consistent:
// options within a length bound, or an error text. Tests build a string or write a file, and most
// then call expectParsesOrFails, which takes a text first through the bare parser and then through
// a connection object. Fixed tables hold the edge cases, and loops add random text or mutated
// copies of a valid input. The authentication tests further down do not use this fixture: they
// give each byte stream to a fresh robust::AuthRun.
class InputRobustness : public OptionEnvTest {
  protected:
    // Parses text; on failure the error text must say something and end with a newline.
    void expectParsesOrFails(const std::string &text, const std::string &what)
    {
        TextBuffer error;
        textBufferInit(&error);
        ConnOption *options = pqParseConnectionString(text.c_str(), &error);
        if (options == nullptr) {
            // Stops here on an empty text, because the next check reads the byte at length - 1.
            ASSERT_GT(error.length, 0u) << what;
            EXPECT_EQ(error.text[error.length - 1], '\n') << what;
        } else {
            for (ConnOption *o = options; o->optionName != nullptr; ++o) {
                // Values come from the text, the service file (lines below 254) or defaults.
                if (o->value != nullptr) {
                    // The 256 leaves room for values that did not come from the text: "dbname=x"
                    // has 8 characters, so a value may have up to 264.
                    ASSERT_LE(strlen(o->value), text.size() + 256) << what;
                }
            }
        }
        // Reached on both paths, so after a failed parse it is handed a null pointer.
        PQfreeOptions(options);
        textBufferRelease(&error);
        // The same text through a connection object, completed as the open call does.
        PGconn *conn = pqNewConnection();
        ASSERT_NE(conn, nullptr);
        // Both calls return 0 on success, and completion runs only on options that were applied.
        // Whichever of the two fails must leave CONN_BAD_OPTIONS behind; when both succeed the
        // state is not checked.
        if (pqApplyOptions(conn, text.c_str()) == 0) {
            if (pqCompleteOptions(conn) != 0) {
                EXPECT_EQ(conn->connState, CONN_BAD_OPTIONS) << what;
            }
        } else {
            EXPECT_EQ(conn->connState, CONN_BAD_OPTIONS) << what;
        }
        PQdisconnect(conn);
    }

    // With printable set, draws from the syntax characters and the letters of common keywords, so
    // the text often comes close to keyword=value. Otherwise it draws bytes 1 to 255. Neither way
    // yields a NUL, so c_str() keeps the full length.
    static std::string randomText(robust::Mutator &m, size_t length, bool printable)
    {
        static const char alphabet[] = "=' \\\t\nhostportdbnameuserpassword";
        std::string s;
        for (size_t i = 0; i < length; ++i)
            s.push_back(printable ? alphabet[m.below(sizeof alphabet - 1)]
                                  : static_cast<char>(1 + m.below(255)));
        return s;
    }
};

TEST_F(InputRobustness, OddConnectionStringsParseOrFail)
{
    const std::string longValue(100000, 'v');
    // Covers missing equals signs, blanks around them, quotes left open, a backslash as the last
    // character, a keyword straight after a closing quote, and unknown or repeated keywords. The
    // table does not say which of them parse; either outcome passes.
    const char *const cases[] = {
        "", " ", "=", "==", "host", "host ", "host=", "host= ", "host =x", "host= x",
        "host='", "host='\\", "host='\\'", "host='a\\'b'", "host=\\", "host=a\\", "host=a\\\\",
        "host='a' port", "host='a'port=1", "host=a=b", "'host'=a", "user=\t\n\v\f\r",
        "password='' ''", "nosuchoption=1", "host=a host=b host=c", "\xff\xfe=\x80",
    };
    for (const char *c : cases)
        expectParsesOrFails(c, std::string("connection string [") + c + "]");
    expectParsesOrFails("host=" + longValue, "long value");
    expectParsesOrFails("password='" + longValue + "'", "long quoted value");
    // There is no equals sign here, so the backslashes stand where a keyword should.
    expectParsesOrFails(std::string(100000, '\\'), "backslashes");
    // The count is even: taken in pairs, the backslashes leave the last quote free to close the
    // value.
    expectParsesOrFails("host='" + std::string(50000, '\\') + "'", "escaped backslashes");
    std::string every;
    // Starts at 1 because a zero byte would end the text at c_str().
    for (int b = 1; b < 256; ++b)
        every.push_back(static_cast<char>(b));
    // Byte 39 is itself a quote and closes the value after bytes 1 to 38, so the bytes from 40 on
    // are parsed outside the quotes.
    expectParsesOrFails("options='" + every + "'", "every byte value");
}

TEST_F(InputRobustness, RandomConnectionStringsParseOrFail)
{
    robust::Mutator m(42);
    const std::string valid =
        "host=localhost port=5433 dbname='my db' user=alice password='it\\'s' sslmode=prefer";
    for (int round = 0; round < 400; ++round) {
        std::string text;
        // The three sources take turns: syntax characters and letters, arbitrary bytes, then a
        // mutation of the valid string.
        switch (round % 3) {
        case 0: text = randomText(m, m.below(80), true); break;
        case 1: text = randomText(m, m.below(80), false); break;
        // The second argument is a list of length word offsets, empty because plain text has none.
        default: text = m.mutate(valid, {}, "options='-c a=b'"); break;
        }
        // Cutting here also keeps text.size(), the base of the length bound in
        // expectParsesOrFails, equal to what the parser reads.
        text = text.c_str();  // a C string ends at its first NUL
        expectParsesOrFails(text, "round " + std::to_string(round));
    }
}

TEST_F(InputRobustness, ServiceFilesOfAnyShapeAreReadOrRefused)
{
    // Selects the section through the environment, since neither the copied options nor "dbname=x"
    // below name a service.
    setVar("PGSERVICE", "svc");
    const std::string valid = "# comment\n[other]\nhost=x\n[svc]\nhost=db\nport=1\nuser=bob\n";
    struct Case {
        const char *name;
        std::string contents;
    };
    // The "line of" names count characters without the newline. "host=" plus 247 letters is 252,
    // or 253 with the newline, the longest line that is still accepted; one more letter makes it
    // too long. The NUL case passes its length, as the string would otherwise stop at the NUL; 21
    // bytes end right after "port=1", without the last newline.
    std::vector<Case> cases = {
        {"empty", ""},
        {"no newline at the end", "[svc]\nhost=db"},
        {"line of 252", "[svc]\nhost=" + std::string(247, 'h') + "\n"},
        {"line of 253", "[svc]\nhost=" + std::string(248, 'h') + "\n"},
        {"line of 254", "[svc]\nhost=" + std::string(249, 'h') + "\n"},
        {"line of 100000", "[svc]\nhost=" + std::string(100000, 'h') + "\n"},
        {"unclosed section", "[svc\nhost=db\n"},
        {"empty section name", "[]\n[svc]\nhost=db\n"},
        {"section as long as the line", "[" + std::string(250, 's') + "]\n"},
        {"bare brackets", "[\n]\n[[svc]]\n"},
        {"no equals sign", "[svc]\nhost\n"},
        {"empty keyword", "[svc]\n=db\n"},
        {"unknown keyword", "[svc]\nnosuch=1\n"},
        {"NUL inside a line", std::string("[svc]\nho\0st=db\nport=1\n", 21)},
        {"carriage returns", "[svc]\r\nhost=db\r\n"},
        {"only blanks", "   \n\t\n \n"},
    };
    robust::Mutator m(99);
    for (int round = 0; round < 200; ++round)
        cases.push_back({"mutated", m.mutate(valid, {}, "[svc]\nport=\n")});
    for (const Case &c : cases) {
        writeFile("zb_service.conf", c.contents);
        // The reader fills values in place and PQfreeOptions releases the table, so each case
        // works on its own heap copy and the shared connectionOptions stays unchanged for the next
        // one.
        ConnOption *options = static_cast<ConnOption *>(malloc(sizeof connectionOptions));
        ASSERT_NE(options, nullptr);
        memcpy(options, connectionOptions, sizeof connectionOptions);
        TextBuffer error;
        textBufferInit(&error);
        int rc = pqReadServiceFile(options, &error);
        // Which code a case gives is left open; it only has to lie in the known range.
        EXPECT_TRUE(rc >= SERVICE_FILE_OK && rc <= SERVICE_FILE_SYNTAX_ERROR) << c.name;
        if (rc != SERVICE_FILE_OK) {
            EXPECT_GT(error.length, 0u) << c.name;
        }
        for (ConnOption *o = options; o->optionName != nullptr; ++o) {
            if (o->value != nullptr) {
                // A value is part of one line, and lines of 254 characters or more are refused, so
                // 256 is never reached.
                EXPECT_LT(strlen(o->value), 256u) << c.name;
            }
        }
        PQfreeOptions(options);
        textBufferRelease(&error);
        // Reads the same file again, this time through the whole parse, which finds it by way of
        // PGSERVICE.
        expectParsesOrFails("dbname=x", c.name);
    }
}

TEST_F(InputRobustness, PasswordFilesOfAnyShapeAreSearched)
{
    // The escaped colon in the last line belongs to the host name, which is d:b, one of the hosts
    // looked up below.
    const std::string valid = "*:*:other:*:star\nlocalhost:5433:db:alice:secret\nd\\:b:x:y:z:w\n";
    struct Case {
        const char *name;
        std::string contents;
    };
    // Here too the "line of" names leave out the newline: the prefix has 24 characters, and 24 +
    // 613 = 637. The NUL case gives its length of 27 so that the text after the NUL is kept.
    std::vector<Case> cases = {
        {"empty", ""},
        {"no newline at the end", "localhost:5433:db:alice:secret"},
        {"line of 637", "localhost:5433:db:alice:" + std::string(613, 'p') + "\n"},
        {"line of 638", "localhost:5433:db:alice:" + std::string(614, 'p') + "\n"},
        {"line of 639", "localhost:5433:db:alice:" + std::string(615, 'p') + "\n"},
        {"line of 100000", std::string(100000, 'x') + "\n"},
        {"escape at the end", "localhost:5433:db:alice\\"},
        {"escape before the end of a field", "localhost\\"},
        {"star alone", "*"},
        {"star at the end", "localhost:*"},
        {"stars everywhere", "*:*:*:*:"},
        {"colons only", "::::\n:\n"},
        {"NUL inside a line", std::string("local\0host:5433:db:alice:s\n", 27)},
        {"only a newline", "\n\n\n"},
    };
    robust::Mutator m(5);
    for (int round = 0; round < 200; ++round)
        cases.push_back({"mutated", m.mutate(valid, {}, "*:*:*:*:other\n")});
    for (const Case &c : cases) {
        writeFile(".pgpass", c.contents);
        for (const char *host : {"localhost", "d:b", ""}) {
            char *password = pqLookupPassword(host, nullptr, "db", "alice");
            if (password != nullptr) {
                // The password is taken from the file, and removing escapes can only shorten it,
                // so it cannot be longer than the file.
                EXPECT_LE(strlen(password), c.contents.size()) << c.name;
            }
            // The caller owns the returned copy; free accepts the null of a failed lookup.
            free(password);
        }
    }
}

TEST(FieldMatchRobustness, OddFieldsMatchOrNot)
{
    struct Case {
        const char *field;
        const char *wanted;
        const char *rest;  // NULL: no match
    };
    // A match returns the text after the colon that ends the field, so "a:b" against "a" leaves
    // "b". A field without that colon does not match, even if its characters do. An escaped colon
    // is data: in "\::r" the first colon is matched and the second ends the field. After a star
    // one more character is skipped whatever it is, so "*x" leaves an empty rest.
    const Case cases[] = {
        {"", "", nullptr},          {":", "", ""},        {"*", "x", nullptr},
        {"*:", "x", ""},            {"*x", "y", ""},      {"\\", "", nullptr},
        {"\\:", ":", nullptr},      {"\\::r", ":", "r"},  {"a\\", "a", nullptr},
        {"a:b", "a", "b"},          {"a:b", "", nullptr}, {"ab:", "a", nullptr},
        {"a:", "ab", nullptr},
    };
    for (const Case &c : cases) {
        const char *rest = pqPasswordFieldMatches(c.field, c.wanted);
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << "[" << c.field << "] [" << c.wanted << "]";
        } else {
            // EXPECT_STREQ takes a null pointer as a plain mismatch, so a missing match is
            // reported and does not crash the test.
            EXPECT_STREQ(rest, c.rest) << "[" << c.field << "] [" << c.wanted << "]";
        }
    }
}

// ---- The authentication state machine ----

void expectAuthEnds(const std::string &stream, unsigned version, bool password,
                    const std::string &what)
{
    // A fatal assertion leaves only this helper, so the caller's loop goes on with its next
    // stream.
    robust::AuthRun run;
    ASSERT_TRUE(run.run(stream, version, password)) << what << ": " << run.failure;
}

// The baseline for the tests below, which damage these same streams: undamaged, each must reach
// its expected end state.
TEST(AuthenticationRobustness, ValidAnswersConnectOrRefuse)
{
    for (const auto &s : robust::authenticationStreams()) {
        robust::AuthRun run;
        ASSERT_TRUE(run.run(s.second, 0x30006, true)) << s.first << ": " << run.failure;
        // The names are C strings, so they are wrapped to compare their text and not their
        // addresses.
        bool refused = std::string(s.first) == "refused" ||
                       std::string(s.first) == "old-style-error" ||
                       std::string(s.first) == "unknown-method";
        EXPECT_EQ(run.conn->connState, refused ? CONN_FAILED : CONN_READY)
            << s.first << ": " << run.conn->errorText.text;
    }
}

TEST(AuthenticationRobustness, TruncationAtEveryPositionEnds)
{
    for (const auto &s : robust::authenticationStreams()) {
        // The position also varies the protocol version and the password: a cut at 9 runs as
        // 0x30002 without a password, a cut at 10 as 0x30003 with one. The full length is left
        // out, being the valid stream.
        for (size_t cut = 0; cut < s.second.size(); ++cut)
            expectAuthEnds(s.second.substr(0, cut), 0x30000 + cut % 7, cut % 2 == 0,
                           std::string(s.first) + ", cut at " + std::to_string(cut));
    }
}

TEST(AuthenticationRobustness, HostileLengthWordsEnd)
{
    // A length word counts its own 4 bytes, so 0 and 3 are impossible and 4 means an empty body.
    // The last two values are negative when read as signed 32-bit numbers.
    const uint32_t lengths[] = {0, 3, 4, 7, 8, 9, 2000, 2001, 30000, 30001,
                                0x7ffffff0, 0x80000000, 0xffffffff};
    for (const auto &s : robust::authenticationStreams()) {
        for (size_t at : robust::lengthWordOffsets(s.second)) {
            for (uint32_t length : lengths) {
                // Starts from a new copy each time, so only one length word is wrong per run.
                std::string bytes = s.second;
                robust::putWord(bytes, at, length);
                expectAuthEnds(bytes, 0x30006, true,
                               std::string(s.first) + ", length word at " + std::to_string(at) +
                                   " = " + std::to_string(length));
            }
        }
    }
}

// Request codes and salt lengths the server may get wrong, one request at a time.
TEST(AuthenticationRobustness, HostileRequestsEnd)
{
    using wire::Body;
    const int32_t codes[] = {-1, 1, 6, 12, 0x7fffffff, AUTH_CODE_MD5, AUTH_CODE_SHA512,
                             AUTH_CODE_MD5_ALT, AUTH_CODE_SHA512_ALT, AUTH_CODE_CRYPT};
    const int32_t saltLengths[] = {-1, 0, 1, 63, 64, 65, 0x7fffffff};
    for (int32_t code : codes) {
        for (int32_t salt : saltLengths) {
            Body payload;
            // For lengths from 1 to 99 as many salt bytes follow as announced. For -1, 0 and
            // 0x7fffffff three bytes follow, so the announced length and the data disagree.
            payload.raw("salt").i32(salt).raw(std::string(static_cast<size_t>(salt > 0 && salt < 100 ? salt : 3), 's'));
            // The stream goes on with authentication success and the start-up answer, so a client
            // that accepts the odd request can still get to the end.
            std::string stream = wire::message('R', Body().i32(code).raw(payload.bytes)) +
                                 wire::message('R', Body().i32(0)) + robust::startupAnswer();
            expectAuthEnds(stream, 0x30006, true,
                           "code " + std::to_string(code) + ", salt " + std::to_string(salt));
            expectAuthEnds(stream, 0x30006, false,
                           "code " + std::to_string(code) + ", salt " + std::to_string(salt) +
                               ", no password");
        }
    }
}

// A notice whose length word runs past what any buffer can hold ends the attempt with the
// buffer's text instead of an empty one.
TEST(AuthenticationRobustness, NoticeLongerThanAnyBufferFailsWithText)
{
    // Together with the type byte the first length makes 0x80000000, one more than a signed 32-bit
    // number holds, while the second makes 0x7ffffffc, which still fits. Both must end with the
    // same text.
    for (uint32_t length : {0x7fffffffu, 0x7ffffffbu}) {
        std::string notice = robust::errorReport('N', "hello");
        // Offset 1 is the length word, right after the type byte.
        robust::putWord(notice, 1, length);
        robust::AuthRun run;
        ASSERT_TRUE(run.run(notice, 0x30006, true)) << run.failure;
        EXPECT_EQ(run.conn->connState, CONN_FAILED);
        EXPECT_STREQ(run.conn->errorText.text, "cannot allocate memory for input buffer\n");
    }
}

TEST(AuthenticationRobustness, RandomMutationsEnd)
{
    robust::Mutator mutator(31337);
    std::vector<std::pair<const char *, std::string>> streams = robust::authenticationStreams();
    for (size_t i = 0; i < streams.size(); ++i) {
        std::vector<size_t> offsets = robust::lengthWordOffsets(streams[i].second);
        // The next stream is the donor; the last one takes the first.
        const std::string &donor = streams[(i + 1) % streams.size()].second;
        // Versions run from 0x30000 to 0x30006 and every third round has no password, so each
        // pairing comes up within 21 rounds.
        for (int round = 0; round < 150; ++round)
            expectAuthEnds(mutator.mutate(streams[i].second, offsets, donor),
                           0x30000 + round % 7, round % 3 != 0,
                           std::string(streams[i].first) + ", round " + std::to_string(round));
    }
}

}  // namespace
