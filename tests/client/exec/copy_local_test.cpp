// Reading COPY ... FROM LOCAL statements out of statement texts: only a COPY ... FROM LOCAL
// statement asks for a load, only its own clauses name files, and quotes, escapes, comments,
// dollar quotes and case are read the way the server reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/copy_local.h"

namespace {

using Names = std::vector<std::string>;

// One statement as a line: "stdin" or the patterns, then the two file clauses.
std::string describe(const CopyLocalStatement &s)
{
    // Brackets keep the names apart: two patterns give "[/d/a.gz],[/d/b]", an empty list gives an
    // empty text, and a single empty name would still show as "[]".
    auto list = [](const Names &names) {
        std::string out;
        for (const std::string &n : names)
            out += (out.empty() ? "" : ",") + ("[" + n + "]");
        return out;
    };
    // The labels are added whether or not their lists hold anything, so a statement with one
    // pattern and no file clauses ends in "exc  rej " with two spaces in the middle and one at the
    // end. The expected texts below depend on that exact spacing. For standard input the patterns
    // are left out of the line, so a case with STDIN does not check them.
    return (s.fromStdin ? "stdin" : list(s.patterns)) + " exc " + list(s.exceptionsFiles) +
           " rej " + list(s.rejectedDataFiles);
}

// Gives one line per statement the parser reports, in the parser's order, so a comparison checks
// the number and order of the loads as well as their files. The default reading takes backslashes
// in plain literals as themselves; tests that depend on the other readings pass their own.
std::vector<std::string> statements(const char *text,
                                    BackslashReading reading = BackslashReading::Literal)
{
    std::vector<std::string> out;
    for (const CopyLocalStatement &s : pqCopyLocalStatements(text, reading))
        out.push_back(describe(s));
    return out;
}

// The cases fall into three groups: texts that ask for no load, loads whose files must be found
// exactly, and texts cut off inside a literal, quoted name, comment or dollar quote, which must
// yield no statement even though a COPY came before the cut.
TEST(CopyLocalStatements, OnlyTheClausesOfACopyFromLocalNameFiles)
{
    struct Case {
        const char *name;
        const char *text;
        // An empty list means that no COPY ... FROM LOCAL was found. That differs from a list
        // holding " exc  rej ", where the statement was found but names no file, as with X'2f61'.
        std::vector<std::string> expected;
    } cases[] = {
        {"no COPY at all", "SELECT owner FROM keys WHERE path = '/home/u/.ssh/id_rsa'", {}},
        {"a star in a select", "select '*'", {}},
        {"a delete naming a file", "DELETE FROM docs WHERE path = '/home/u/thesis.tex'", {}},
        {"server-side COPY", "COPY t FROM '/srv/data.csv'", {}},
        {"COPY to the client", "COPY t TO STDOUT", {}},
        {"COPY LOCAL inside a literal", "select 'COPY t FROM LOCAL ''/x'''", {}},
        {"COPY LOCAL after a comment", "-- COPY t FROM LOCAL '/x'\nselect 1", {}},
        {"COPY LOCAL inside a dollar quote", "select $q$ COPY t FROM LOCAL '/x' $q$", {}},
        {"plain", "COPY t FROM LOCAL '/d/a.csv'", {"[/d/a.csv] exc  rej "}},
        {"keywords in any case", "copy t from local '/d/a' exceptions '/e' rejected data '/r'",
         {"[/d/a] exc [/e] rej [/r]"}},
        {"several sources, each with its own words",
         "COPY t FROM LOCAL '/d/a.gz' GZIP, '/d/b' DELIMITER '*' NULL AS '/secret'",
         {"[/d/a.gz],[/d/b] exc  rej "}},
        {"standard input", "COPY t(a, b) FROM LOCAL STDIN DELIMITER ',' EXCEPTIONS '/e'",
         {"stdin exc [/e] rej "}},
        {"column list and quoted names that look like keywords",
         "COPY \"from\" (\"local\", x) FROM LOCAL '/d/a' \"EXCEPTIONS\" '/no'",
         {"[/d/a] exc  rej "}},
        {"clauses inside parentheses do not count",
         "COPY t FROM LOCAL '/d/a' WITH (EXCEPTIONS '/no') REJECTED DATA '/r'",
         {"[/d/a] exc  rej [/r]"}},
        {"rejected data kept in a table", "COPY t FROM LOCAL '/d/a' REJECTED DATA AS TABLE r",
         {"[/d/a] exc  rej "}},
        {"quote doubling, comments and a quote in a comment",
         "/* a 'quote' /* nested */ still */ COPY t FROM LOCAL 'it''s' -- 'not this'\n"
         " EXCEPTIONS /* ' */ 'e''x'",
         {"[it's] exc [e'x] rej "}},
        {"escape, Unicode and dollar-quoted strings",
         "COPY t FROM LOCAL E'/d/a\\'b\\\\c\\x41', U&'/d/\\00e9', $$/d/$x'$$, $t$/d/y$t$",
         {"[/d/a'b\\cA],[/d/\xc3\xa9],[/d/$x'],[/d/y] exc  rej "}},
        {"a Unicode string with an escape character of its own names nothing",
         "COPY t FROM LOCAL U&'/d/!00e9' UESCAPE '!'", {" exc  rej "}},
        {"bit strings name nothing", "COPY t FROM LOCAL X'2f61'", {" exc  rej "}},
        {"several statements",
         "select 'COPY'; COPY a FROM LOCAL '/1'; copy b from local '/2' exceptions '/e';",
         {"[/1] exc  rej ", "[/2] exc [/e] rej "}},
        {"a semicolon in a literal does not end the statement", "COPY t FROM LOCAL '/d/a;b'",
         {"[/d/a;b] exc  rej "}},
        {"unterminated literal", "COPY t FROM LOCAL '/d/a", {}},
        {"unterminated quoted name", "COPY \"t FROM LOCAL '/d/a'", {}},
        {"unterminated comment", "COPY t FROM LOCAL '/d/a' /* ", {}},
        {"unterminated dollar quote", "COPY t FROM LOCAL $$/d/a", {}},
    };
    // The check does not stop the loop, so one run reports each failing case by its name.
    for (const Case &c : cases)
        EXPECT_EQ(statements(c.text), c.expected) << c.name;
    // A null text is accepted and counts as a text without statements.
    EXPECT_TRUE(pqCopyLocalStatements(nullptr, BackslashReading::Unknown).empty());
}

// A backslash in a plain literal reads as itself or as an escape, as the server reports; not
// knowing, both readings count.
TEST(CopyLocalStatements, BackslashesInPlainLiteralsFollowTheServersReading)
{
    // After the C++ escapes are resolved, the literal holds a backslash followed by the letter t,
    // two characters.
    const char *text = "COPY t FROM LOCAL '/d/a\\tb'";
    EXPECT_EQ(statements(text, BackslashReading::Literal),
              std::vector<std::string>{"[/d/a\\tb] exc  rej "});
    // Here the expected text holds a real tab, because the server would turn the two characters
    // into one.
    EXPECT_EQ(statements(text, BackslashReading::Escape),
              std::vector<std::string>{"[/d/a\tb] exc  rej "});
    // Both names land in the pattern list of the same single statement, the literal reading first.
    // A caller comparing names must therefore expect two entries for one source.
    EXPECT_EQ(statements(text, BackslashReading::Unknown),
              std::vector<std::string>{"[/d/a\\tb],[/d/a\tb] exc  rej "});
    // Where backslashes escape, \' does not end the literal.
    EXPECT_EQ(statements("COPY t FROM LOCAL '/d/a\\'', '/e'", BackslashReading::Escape),
              std::vector<std::string>{"[/d/a'],[/e] exc  rej "});
}

}  // namespace
