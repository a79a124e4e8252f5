// The service file: section selection, settings filling only unset options, comments, and
// the three failures (missing file, over-long line, syntax error) with their texts.
#include "connect/service_file.h"

#include <gtest/gtest.h>

#include <string>

#include "client/connect/option_env.h"
#include "connect/options.h"

namespace {

// Runs the service file reader on a private copy of the option table and checks its return code,
// the values it filled in and the error text. A test writes the file, names a section through
// set("service", ...) or PGSERVICE, calls read(), and then looks at value() and error_. The table
// and the error buffer last for the whole test, so values from one read are still set at the next.
class ServiceFileTest : public OptionEnvTest {
protected:
    void SetUp() override {
        OptionEnvTest::SetUp();
        textBufferInit(&error_);
        // The copy has to come from malloc because PQfreeOptions releases it, and it keeps the
        // changes made by set() and the reader out of the shared connectionOptions.
        options_ = static_cast<ConnOption *>(malloc(sizeof connectionOptions));
        memcpy(options_, connectionOptions, sizeof connectionOptions);
    }
    void TearDown() override {
        // Undoes SetUp in reverse, with the base class last.
        PQfreeOptions(options_);
        textBufferRelease(&error_);
        OptionEnvTest::TearDown();
    }
    // The keyword must exist in the table, since the entry found is used unchecked. The value is
    // duplicated because the table owns its values and frees them.
    void set(const char *keyword, const char *value) {
        ConnOption *option = pqFindOption(options_, keyword);
        free(option->value);
        option->value = strdup(value);
    }
    int read() {
        // The marker shows whether the reader wrote anything: it must survive a successful read,
        // and a failure must replace it, not add to it.
        textBufferFormat(&error_, "untouched");
        return pqReadServiceFile(options_, &error_);
    }
    // Tells an option that was never set from one set to an empty string, as "dbname=" does.
    std::string value(const char *keyword) {
        const char *v = pqOptionValue(options_, keyword);
        return v != nullptr ? v : "<unset>";
    }
    std::string path() const { return dir_ + "/zb_service.conf"; }

    ConnOption *options_ = nullptr;
    TextBuffer error_;
};

const char kTwoSections[] =
    "# leading comment\n"
    "\n"
    "   \t\n"
    "[other]\n"
    "a line without equals is not examined here\n"
    "host=otherhost\n"
    "[main] anything after the bracket\n"
    "  # indented comment\n"
    "   host=svchost\n"
    "port=6000\n"
    "options= -c x=1 \n"
    "dbname=\n"
    "[mainly]\n"
    "user=wrong-section\n"
    "[main]\n"
    "user=second-section\n";

TEST_F(ServiceFileTest, FirstMatchingSectionFillsUnsetOptions) {
    writeFile("zb_service.conf", kTwoSections);
    set("service", "main");
    set("port", "1234");
    ASSERT_EQ(read(), SERVICE_FILE_OK) << error_.text;
    EXPECT_EQ(value("host"), "svchost");
    EXPECT_EQ(value("port"), "1234");        // the connection string keeps its value
    EXPECT_EQ(value("options"), " -c x=1 ");  // value taken verbatim after the first '='
    EXPECT_EQ(value("dbname"), "");
    EXPECT_EQ(value("user"), "<unset>");     // [mainly] and the second [main] are not read
    EXPECT_EQ(std::string(error_.text), "untouched");
}

TEST_F(ServiceFileTest, SectionChosenByPgServiceOnly) {
    writeFile("zb_service.conf", "[other]\nhost=otherhost\n[main]\nhost=svchost\n");
    setVar("PGSERVICE", "other");
    ASSERT_EQ(read(), SERVICE_FILE_OK);
    EXPECT_EQ(value("host"), "otherhost");

    // The option beats the variable.
    ConnOption *fresh = static_cast<ConnOption *>(malloc(sizeof connectionOptions));
    // The first read left host set, and the reader fills only unset options, so without a new
    // table host would stay "otherhost".
    memcpy(fresh, connectionOptions, sizeof connectionOptions);
    // After the swap fresh holds the old table, which is freed next, and TearDown frees the new
    // one.
    std::swap(fresh, options_);
    PQfreeOptions(fresh);
    set("service", "main");
    ASSERT_EQ(read(), SERVICE_FILE_OK);
    EXPECT_EQ(value("host"), "svchost");
}

TEST_F(ServiceFileTest, NoServiceNamedMeansNoFileRead) {
    // No file exists, so reading it would fail.
    EXPECT_EQ(read(), SERVICE_FILE_OK);
    // This variable does not name a service, and below an empty PGSERVICE counts as none.
    setVar("ZEMSH_SERVICE", "main");
    EXPECT_EQ(read(), SERVICE_FILE_OK);
    setVar("PGSERVICE", "");
    EXPECT_EQ(read(), SERVICE_FILE_OK);
    EXPECT_EQ(std::string(error_.text), "untouched");
}

TEST_F(ServiceFileTest, LineWithoutEqualsInsideTheWantedSection) {
    writeFile("zb_service.conf", kTwoSections);
    set("service", "other");
    EXPECT_EQ(read(), SERVICE_FILE_SYNTAX_ERROR);
    EXPECT_EQ(std::string(error_.text),
              "ERROR: syntax error in service file '" + path() + "', line 5\n");
}

TEST_F(ServiceFileTest, UnknownSectionIsNotAnError) {
    writeFile("zb_service.conf", kTwoSections);
    set("service", "nosuch");
    EXPECT_EQ(read(), SERVICE_FILE_OK);
    EXPECT_EQ(value("host"), "<unset>");
    set("service", "mai");  // a prefix of a section name is not that section
    EXPECT_EQ(read(), SERVICE_FILE_OK);
    EXPECT_EQ(value("host"), "<unset>");
}

TEST_F(ServiceFileTest, MissingFile) {
    set("service", "main");
    // Nothing was written, and a named service makes the missing file an error.
    EXPECT_EQ(read(), SERVICE_FILE_MISSING);
    EXPECT_EQ(std::string(error_.text), "ERROR: Service file '" + path() + "' not found\n");
}

TEST_F(ServiceFileTest, SyntaxErrors) {
    struct Case {
        const char *name;
        const char *line;
    };
    // Keywords are compared exactly, so neither "host " with its blank nor "HOST" is known.
    const Case cases[] = {
        {"no equals", "host\n"},
        {"blank before equals", "host = db\n"},
        {"unknown keyword", "colour=blue\n"},
        {"keyword in capitals", "HOST=db\n"},
        {"empty keyword", "=db\n"},
        {"no equals and no newline", "host"},
    };
    set("service", "main");
    for (const Case &c : cases) {
        // The comment counts as a line too: "# x", "[main]" and "port=1" come first, so the faulty
        // line is number 4.
        writeFile("zb_service.conf", std::string("# x\n[main]\nport=1\n") + c.line);
        EXPECT_EQ(read(), SERVICE_FILE_SYNTAX_ERROR) << c.name;
        EXPECT_EQ(std::string(error_.text),
                  "ERROR: syntax error in service file '" + path() + "', line 4\n")
            << c.name;
    }
}

TEST_F(ServiceFileTest, LineLengthLimit) {
    set("service", "main");
    // "krbhostname=" is 12 characters; with the value and the newline a line is 253 or 254.
    std::string accepted = "krbhostname=" + std::string(240, 'k') + "\n";
    ASSERT_EQ(accepted.size(), 253u);
    writeFile("zb_service.conf", "[main]\n" + accepted);
    ASSERT_EQ(read(), SERVICE_FILE_OK) << error_.text;
    EXPECT_EQ(value("krbhostname"), std::string(240, 'k'));

    struct Case {
        const char *name;
        std::string content;
        int line;
    };
    // The newline counts towards the limit: 12 + 241 + 1 and 12 + 242 both make 254. The limit
    // also holds for comments and for sections that are not wanted, as long as they come before
    // the end of the chosen section.
    const Case cases[] = {
        {"254 characters with newline", "[main]\nkrbhostname=" + std::string(241, 'k') + "\n", 2},
        {"254 characters without newline", "[main]\nkrbhostname=" + std::string(242, 'k'), 2},
        {"very long line outside the section", "[x]\n#" + std::string(5000, 'c') + "\n[main]\n", 2},
        {"very long first line", std::string(100000, 'z'), 1},
    };
    for (const Case &c : cases) {
        writeFile("zb_service.conf", c.content);
        EXPECT_EQ(read(), SERVICE_FILE_LINE_TOO_LONG) << c.name;
        EXPECT_EQ(std::string(error_.text), "ERROR: line " + std::to_string(c.line) +
                                                " too long in service file '" + path() + "'\n")
            << c.name;
    }
}

TEST_F(ServiceFileTest, LinesAfterTheWantedSectionAreNotRead) {
    set("service", "main");
    // The header [next] ends the reading. Before it, the line of 400 characters would be too long
    // and "bad" a syntax error.
    writeFile("zb_service.conf", "[main]\nhost=h\n[next]\n" + std::string(400, 'x') + "\nbad\n");
    EXPECT_EQ(read(), SERVICE_FILE_OK);
    EXPECT_EQ(value("host"), "h");
}

}  // namespace
