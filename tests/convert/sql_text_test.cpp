// Placeholders and statement separators outside literals, quoted names, dollar quotes and
// comments.
#include <gtest/gtest.h>

#include <cmath>

#include <string.h>

#include "convert/copy_text.h"
#include "convert/number_text.h"
#include "convert/sql_text.h"

using namespace zconvert;

// Checks the scanners that look for placeholders, statement separators and COPY ... LOCAL in SQL
// text, then the quick number parsers and the escaping of COPY fields. The scanner tables mix real
// tokens with lookalikes inside literals, quoted names, dollar quotes and comments, which must not
// count.
TEST(SqlText, Placeholders)
{
    struct Case {
        const char *text;
        size_t count;
        // True only when something other than blanks or comments follows a separator; even the
        // bare literal in "SELECT 1;'x'" is enough.
        bool several;
    } cases[] = {
        {"SELECT ?, ?", 2, false},
        {"SELECT '?', \"a?\", ? -- ?\n", 1, false},
        {"SELECT 'it''s ?', E'\\' ?', ?", 1, false},
        {"SELECT $$ ? $$, $t$ ?; $t$, ?", 1, false},
        {"SELECT /* ? /* ? */ ? */ ?", 1, false},
        {"SELECT $1, a$b ?", 1, false},
        {"SELECT 1;", 0, false},
        {"SELECT 1; -- done\n", 0, false},
        {"SELECT 1; SELECT ?", 1, true},
        {"SELECT ';'", 0, false},
        {"SELECT 1;'x'", 0, true},
        {"SELECT 'unterminated ?", 0, false},
    };
    // Comments nest, so in the row with two openings the third question mark is still inside and
    // only the last one counts. An unterminated literal runs to the end of the text.
    for (const Case &c : cases) {
        EXPECT_EQ(countPlaceholders(c.text, strlen(c.text)), c.count) << c.text;
        EXPECT_EQ(severalStatements(c.text, strlen(c.text)), c.several) << c.text;
    }
}

TEST(SqlText, CopyLocal)
{
    struct Case {
        const char *text;
        // LOCAL counts in either case and after a leading comment, but not as a quoted table name
        // or inside a path.
        bool local;
    } cases[] = {
        {"COPY t FROM LOCAL '/a.csv'", true},
        {"  /* c */ copy t (a, b) from local stdin", true},
        {"COPY t FROM STDIN", false},
        {"COPY t FROM '/local'", false},
        {"SELECT 'COPY t FROM LOCAL'", false},
        {"COPY \"local\" FROM STDIN", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isCopyLocal(c.text, strlen(c.text)), c.local) << c.text;
}

TEST(NumberText, FastPathsAnswerOnlyForExactTexts)
{
    long n = 0;
    // Eighteen digits always fit a 64-bit long. Nineteen are refused below, even though that
    // particular value would fit.
    EXPECT_TRUE(smallInteger("-123456789012345678", 19, &n));
    EXPECT_EQ(n, -123456789012345678L);
    for (const char *bad : {"1234567890123456789", "+1", "-", "", "1 "})
        EXPECT_FALSE(smallInteger(bad, strlen(bad), &n)) << bad;
    double d = 0;
    EXPECT_TRUE(plainDecimal("-0.1", 4, &d));
    EXPECT_EQ(d, -0.1);
    // The limit is fifteen digits, leading zeros included: 0.000000000000001 has sixteen and is
    // refused, while the text one zero shorter passes. Fifteen digits stay below 2^53, so a double
    // holds them exactly as an integer.
    for (const char *bad : {"1e5", "1.", ".5", "1234567890.1234567", "Infinity", "1.2.3",
                            "1234567890123456", "12345678901234.56", "0.000000000000001", "-",
                            "", "1 ", "+1"})
        EXPECT_FALSE(plainDecimal(bad, strlen(bad), &d)) << bad;
    struct Case {
        const char *text;
        double value;
    } exact[] = {
        {"123456789012345", 123456789012345.0}, {"-12345678901234.5", -12345678901234.5},
        {"0.00000000000001", 1e-14},            {"99999.99", 99999.99},
        {"-0", -0.0},                           {"007.50", 7.5},
    };
    for (const Case &c : exact) {
        ASSERT_TRUE(plainDecimal(c.text, strlen(c.text), &d)) << c.text;
        EXPECT_EQ(d, c.value) << c.text;
        // Negative zero compares equal to zero, so the sign needs its own check.
        EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.text;
    }
}

TEST(CopyText, FieldsAreEscaped)
{
    struct Case {
        const char *text;
        size_t length;
        const char *escaped;
    } cases[] = {
        {"plain", 5, "plain"},
        {"a\tb\nc\rd\\e", 9, "a\\tb\\nc\\rd\\\\e"},
        {"\\N", 2, "\\\\N"},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        // Starting with "x" shows that the field is appended and existing text is kept. The "\N"
        // row must gain a backslash, because a bare \N means null in COPY text.
        std::string out = "x";
        zconvert::appendCopyField(&out, c.text, c.length);
        EXPECT_EQ(out, std::string("x") + c.escaped) << c.text;
    }
}
