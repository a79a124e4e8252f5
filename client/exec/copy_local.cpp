// Reading COPY ... FROM LOCAL statements out of a statement text. A small lexer turns the text
// into words, quoted names, strings and punctuation, the way the server's lexer does, so that
// a quote inside a comment, a quoted name or a dollar-quoted body never starts a literal; the
// statements are then matched against
//
//   COPY target FROM LOCAL { STDIN | 'pattern' [word ...] [, 'pattern' [word ...]] ... }
//        ... [EXCEPTIONS 'file' [, ...]] ... [REJECTED DATA 'file' [, ...]] ...
//
// where the clauses after the sources count only outside parentheses.
#include "exec/copy_local.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "core/conn.h"
#include "core/no_throw.h"
#include "zembra_client.h"

namespace {

enum class TokenKind { Word, QuotedName, String, Punct, Other };

struct Token {
    TokenKind kind;
    std::string word;                   // Word: the text in capitals
    char punct = 0;                     // Punct: the character
    std::vector<std::string> readings;  // String: what it stands for (none: not a file name)
    bool unicode = false;               // String: a U&'...' string
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isWordStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool isWordChar(char c)
{
    return isWordStart(c) || (c >= '0' && c <= '9') || c == '$';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::string &out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Reads up to `digits` hex digits at raw[i...]; the number of digits read goes to *count.
uint32_t readHex(const std::string &raw, size_t i, int digits, int *count)
{
    uint32_t value = 0;
    *count = 0;
    while (*count < digits && i + *count < raw.size() && hexValue(raw[i + *count]) >= 0) {
        value = value * 16 + static_cast<uint32_t>(hexValue(raw[i + *count]));
        ++*count;
    }
    return value;
}

// The backslash escapes of an escape string: \b \f \n \r \t, octal \o to \ooo, \xh and \xhh,
// \uXXXX and \UXXXXXXXX; any other escaped character stands for itself.
std::string decodeEscapes(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        char c = raw[++i];
        int count = 0;
        switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
            uint32_t value = readHex(raw, i + 1, 2, &count);
            if (count == 0) {
                out += c;
            } else {
                out += static_cast<char>(value);
                i += count;
            }
            break;
        }
        case 'u':
        case 'U': {
            int digits = c == 'u' ? 4 : 8;
            uint32_t value = readHex(raw, i + 1, digits, &count);
            if (count == digits && value <= 0x10FFFF) {
                appendUtf8(out, value);
                i += count;
            } else {
                out += c;
            }
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                int value = c - '0';
                for (int k = 0; k < 2 && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7';
                     k++)
                    value = value * 8 + (raw[++i] - '0');
                out += static_cast<char>(value);
            } else {
                out += c;
            }
        }
    }
    return out;
}

// The escapes of a U&'...' string with the default escape character: \\, \XXXX, \+XXXXXX.
// false for an escape that is not one of these.
bool decodeUnicodeEscapes(const std::string &raw, std::string *out)
{
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '\\') {
            *out += raw[i];
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '\\') {
            *out += '\\';
            i++;
            continue;
        }
        bool longForm = i + 1 < raw.size() && raw[i + 1] == '+';
        int digits = longForm ? 6 : 4;
        size_t at = i + 1 + (longForm ? 1 : 0);
        int count = 0;
        uint32_t value = readHex(raw, at, digits, &count);
        if (count != digits || value > 0x10FFFF)
            return false;
        appendUtf8(*out, value);
        i = at + count - 1;
    }
    return true;
}

enum class StringForm { Plain, Escape, Unicode, Bits };

class Lexer {
  public:
    Lexer(const char *text, BackslashReading reading) : text(text), n(strlen(text)), reading(reading) {}

    // false when the text does not lex.
    bool run(std::vector<Token> *tokens)
    {
        while (i < n) {
            char c = text[i];
            if (isSpace(c)) {
                i++;
            } else if (c == '-' && peek(1) == '-') {
                while (i < n && text[i] != '\n')
                    i++;
            } else if (c == '/' && peek(1) == '*') {
                if (!skipComment())
                    return false;
            } else if (c == '\'') {
                if (!lexString(StringForm::Plain, tokens))
                    return false;
            } else if (c == '"') {
                if (!lexQuotedName(tokens))
                    return false;
            } else if (c == '$' && dollarTagLength() > 0) {
                if (!lexDollarString(tokens))
                    return false;
            } else if ((c == 'u' || c == 'U') && peek(1) == '&' && (peek(2) == '\'' || peek(2) == '"')) {
                i += 2;
                bool ok = text[i] == '\'' ? lexString(StringForm::Unicode, tokens)
                                          : lexQuotedName(tokens);
                if (!ok)
                    return false;
            } else if (isWordStart(c)) {
                size_t start = i;
                while (i < n && isWordChar(text[i]))
                    i++;
                std::string word(text + start, i - start);
                if (i < n && text[i] == '\'' && word.size() == 1) {
                    char prefix = static_cast<char>(word[0] & ~0x20);
                    if (prefix == 'E' || prefix == 'N' || prefix == 'B' || prefix == 'X') {
                        StringForm form = prefix == 'E'   ? StringForm::Escape
                                          : prefix == 'N' ? StringForm::Plain
                                                          : StringForm::Bits;
                        if (!lexString(form, tokens))
                            return false;
                        continue;
                    }
                }
                Token t{TokenKind::Word, {}, 0, {}};
                for (char w : word)
                    t.word += (w >= 'a' && w <= 'z') ? static_cast<char>(w - 32) : w;
                // A U&'...' string with an escape character of its own is not decoded here:
                // it names no file.
                if (t.word == "UESCAPE" && !tokens->empty() && tokens->back().unicode)
                    tokens->back().readings.clear();
                tokens->push_back(std::move(t));
            } else if (c >= '0' && c <= '9') {
                while (i < n && (isWordChar(text[i]) || text[i] == '.'))
                    i++;
                tokens->push_back(Token{TokenKind::Other, {}, 0, {}});
            } else if (c == '$') {
                // A parameter reference such as $1.
                i++;
                while (i < n && text[i] >= '0' && text[i] <= '9')
                    i++;
                tokens->push_back(Token{TokenKind::Other, {}, 0, {}});
            } else {
                tokens->push_back(Token{TokenKind::Punct, {}, c, {}});
                i++;
            }
        }
        return true;
    }

  private:
    char peek(size_t ahead) const { return i + ahead < n ? text[i + ahead] : '\0'; }

    // Comments nest; false when the text ends inside one.
    bool skipComment()
    {
        int depth = 0;
        while (i < n) {
            if (text[i] == '/' && peek(1) == '*') {
                depth++;
                i += 2;
            } else if (text[i] == '*' && peek(1) == '/') {
                i += 2;
                if (--depth == 0)
                    return true;
            } else {
                i++;
            }
        }
        return false;
    }

    // The string at text[i] (its opening quote); '' stands for one quote everywhere, and a
    // backslash escapes the next character in an escape string, and in a plain one when
    // backslashes are escapes there.
    bool lexString(StringForm form, std::vector<Token> *tokens)
    {
        bool escapes = form == StringForm::Escape ||
                       (form == StringForm::Plain && reading == BackslashReading::Escape);
        std::string raw;
        i++;
        for (;;) {
            if (i >= n)
                return false;
            char c = text[i];
            if (c == '\\' && escapes && i + 1 < n) {
                raw += c;
                raw += text[i + 1];
                i += 2;
            } else if (c == '\'') {
                if (peek(1) != '\'') {
                    i++;
                    break;
                }
                raw += escapes ? "\\'" : "'";
                i += 2;
            } else {
                raw += c;
                i++;
            }
        }
        Token t{TokenKind::String, {}, 0, {}};
        t.unicode = form == StringForm::Unicode;
        switch (form) {
        case StringForm::Plain:
            if (escapes) {
                t.readings.push_back(decodeEscapes(raw));
            } else {
                t.readings.push_back(raw);
                if (reading == BackslashReading::Unknown && raw.find('\\') != std::string::npos)
                    t.readings.push_back(decodeEscapes(raw));
            }
            break;
        case StringForm::Escape:
            t.readings.push_back(decodeEscapes(raw));
            break;
        case StringForm::Unicode: {
            std::string decoded;
            if (decodeUnicodeEscapes(raw, &decoded))
                t.readings.push_back(decoded);
            break;
        }
        case StringForm::Bits:
            break;
        }
        tokens->push_back(std::move(t));
        return true;
    }

    bool lexQuotedName(std::vector<Token> *tokens)
    {
        i++;
        for (;;) {
            if (i >= n)
                return false;
            if (text[i] == '"') {
                if (peek(1) != '"') {
                    i++;
                    break;
                }
                i++;
            }
            i++;
        }
        tokens->push_back(Token{TokenKind::QuotedName, {}, 0, {}});
        return true;
    }

    // Length of the dollar-quote tag ($$ or $name$) at text[i], 0 when there is none. A '$'
    // inside a word belongs to the word and never gets here.
    size_t dollarTagLength() const
    {
        size_t k = i + 1;
        if (k < n && text[k] == '$')
            return 2;
        if (k >= n || !isWordStart(text[k]))
            return 0;
        while (k < n && isWordChar(text[k]) && text[k] != '$')
            k++;
        return k < n && text[k] == '$' ? k - i + 1 : 0;
    }

    bool lexDollarString(std::vector<Token> *tokens)
    {
        size_t tagLength = dollarTagLength();
        std::string tag(text + i, tagLength);
        i += tagLength;
        const char *end = strstr(text + i, tag.c_str());
        if (end == nullptr)
            return false;
        Token t{TokenKind::String, {}, 0, {}};
        t.readings.emplace_back(text + i, static_cast<size_t>(end - (text + i)));
        i = static_cast<size_t>(end - text) + tagLength;
        tokens->push_back(std::move(t));
        return true;
    }

    const char *text;
    size_t n;
    BackslashReading reading;
    size_t i = 0;
};

bool isWord(const std::vector<Token> &t, size_t k, size_t end, const char *word)
{
    return k < end && t[k].kind == TokenKind::Word && t[k].word == word;
}

bool isPunct(const std::vector<Token> &t, size_t k, size_t end, char c)
{
    return k < end && t[k].kind == TokenKind::Punct && t[k].punct == c;
}

bool isString(const std::vector<Token> &t, size_t k, size_t end)
{
    return k < end && t[k].kind == TokenKind::String;
}

void addReadings(std::vector<std::string> *names, const Token &token)
{
    names->insert(names->end(), token.readings.begin(), token.readings.end());
}

// 'file' [, 'file' ...] from t[k]; returns the index behind the list.
size_t takeFileList(const std::vector<Token> &t, size_t k, size_t end, std::vector<std::string> *names)
{
    while (isString(t, k, end)) {
        addReadings(names, t[k]);
        k++;
        if (!isPunct(t, k, end, ',') || !isString(t, k + 1, end))
            break;
        k++;
    }
    return k;
}

// One statement, tokens [begin, end): true when it is a COPY ... FROM LOCAL statement.
bool parseStatement(const std::vector<Token> &t, size_t begin, size_t end, CopyLocalStatement *out)
{
    if (!isWord(t, begin, end, "COPY"))
        return false;
    // The first FROM outside parentheses (a column list may stand before it).
    size_t k = begin + 1;
    int depth = 0;
    for (; k < end; k++) {
        if (isPunct(t, k, end, '('))
            depth++;
        else if (isPunct(t, k, end, ')') && depth > 0)
            depth--;
        else if (depth == 0 && isWord(t, k, end, "FROM"))
            break;
    }
    if (!isWord(t, k, end, "FROM") || !isWord(t, k + 1, end, "LOCAL"))
        return false;
    k += 2;
    size_t rest = k;
    if (isWord(t, k, end, "STDIN")) {
        out->fromStdin = true;
        rest = k + 1;
    } else {
        // Each source may carry words of its own (a compression, say) before the comma.
        while (isString(t, k, end)) {
            addReadings(&out->patterns, t[k]);
            rest = k + 1;
            size_t next = k + 1;
            while (next < end && t[next].kind == TokenKind::Word)
                next++;
            if (!isPunct(t, next, end, ',') || !isString(t, next + 1, end))
                break;
            k = next + 1;
        }
    }
    depth = 0;
    for (k = rest; k < end; k++) {
        if (isPunct(t, k, end, '(')) {
            depth++;
        } else if (isPunct(t, k, end, ')')) {
            if (depth > 0) depth--;
        } else if (depth > 0) {
            continue;
        } else if (isWord(t, k, end, "EXCEPTIONS")) {
            k = takeFileList(t, k + 1, end, &out->exceptionsFiles) - 1;
        } else if (isWord(t, k, end, "REJECTED") && isWord(t, k + 1, end, "DATA")) {
            k = takeFileList(t, k + 2, end, &out->rejectedDataFiles) - 1;
        }
    }
    return true;
}

}  // namespace

std::vector<CopyLocalStatement> pqCopyLocalStatements(const char *text, BackslashReading reading)
{
    std::vector<CopyLocalStatement> statements;
    std::vector<Token> tokens;
    if (text == nullptr || !Lexer(text, reading).run(&tokens))
        return statements;
    size_t begin = 0;
    for (size_t k = 0; k <= tokens.size(); k++) {
        if (k < tokens.size() && !isPunct(tokens, k, tokens.size(), ';'))
            continue;
        CopyLocalStatement statement;
        if (parseStatement(tokens, begin, k, &statement))
            statements.push_back(std::move(statement));
        begin = k + 1;
    }
    return statements;
}

BackslashReading pqBackslashReading(const PGconn *conn)
{
    const char *value = PQserverParameter(conn, "standard_conforming_strings");
    if (value == nullptr)
        return BackslashReading::Unknown;
    if (strcmp(value, "on") == 0)
        return BackslashReading::Literal;
    if (strcmp(value, "off") == 0)
        return BackslashReading::Escape;
    return BackslashReading::Unknown;
}

bool pqNextCopyLocalStatement(const PGconn *conn, CopyLocalStatement *statement)
{
    if (conn == nullptr || conn->lastStatementText == nullptr || conn->bulkLoadsServed < 0)
        return false;
    std::vector<CopyLocalStatement> statements =
        pqCopyLocalStatements(conn->lastStatementText.get(), pqBackslashReading(conn));
    if (static_cast<size_t>(conn->bulkLoadsServed) >= statements.size())
        return false;
    if (statement != nullptr)
        *statement = std::move(statements[static_cast<size_t>(conn->bulkLoadsServed)]);
    return true;
}

bool pqBulkLoadRequested(const PGconn *conn) noexcept
{
    return pqNoThrow(false, [conn] { return pqNextCopyLocalStatement(conn, nullptr); });
}
