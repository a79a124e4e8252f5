/*
 * sql_text.cpp — a small scanner over statement texts that skips literals, quoted names,
 * dollar-quoted bodies and comments the way the server's lexer does.
 */
#include "convert/sql_text.h"

#include <string.h>

#include <string>
#include <vector>

namespace zconvert {

namespace {

bool identifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

/* At a '$': the length of a dollar-quote tag ($$ or $name$), or 0 when it is not one. */
size_t dollarTag(const char *p, const char *end)
{
    const char *q = p + 1;
    if (q < end && *q >= '0' && *q <= '9')
        return 0;
    while (q < end && identifierChar(*q) && *q != '$')
        ++q;
    if (q < end && *q == '$')
        return static_cast<size_t>(q - p + 1);
    return 0;
}

/* Stands for a literal, a quoted name or a dollar-quoted body in what scanCode visits. */
constexpr char kLiteral = '\x01';

/* Calls visit(c) for every character outside literals, quoted names, dollar-quoted bodies
   and comments; a comment counts as one blank. */
template <typename Visit>
void scanCode(const char *text, size_t length, Visit visit)
{
    const char *p = text;
    const char *end = text + length;
    while (p < end) {
        char c = *p;
        if (c == '\'') {
            visit(kLiteral);
            bool escapes = p > text && (p[-1] == 'E' || p[-1] == 'e') &&
                           (p - 1 == text || !identifierChar(p[-2]));
            ++p;
            while (p < end) {
                if (escapes && *p == '\\' && p + 1 < end) {
                    p += 2;
                } else if (*p == '\'') {
                    if (p + 1 < end && p[1] == '\'') {
                        p += 2;
                    } else {
                        ++p;
                        break;
                    }
                } else {
                    ++p;
                }
            }
        } else if (c == '"') {
            visit(kLiteral);
            ++p;
            while (p < end) {
                if (*p == '"') {
                    if (p + 1 < end && p[1] == '"') {
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                ++p;
            }
        } else if (c == '-' && p + 1 < end && p[1] == '-') {
            visit(' ');
            while (p < end && *p != '\n')
                ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            visit(' ');
            int depth = 1;
            p += 2;
            while (p < end && depth > 0) {
                if (*p == '/' && p + 1 < end && p[1] == '*') {
                    ++depth;
                    p += 2;
                } else if (*p == '*' && p + 1 < end && p[1] == '/') {
                    --depth;
                    p += 2;
                } else {
                    ++p;
                }
            }
        } else if (c == '$' && (p == text || !identifierChar(p[-1]))) {
            size_t tag = dollarTag(p, end);
            if (tag == 0) {
                visit(c);
                ++p;
                continue;
            }
            visit(kLiteral);
            const char *body = p + tag;
            const char *close = body;
            p = end;
            for (; close + tag <= end; ++close) {
                if (memcmp(close, body - tag, tag) == 0) {
                    p = close + tag;
                    break;
                }
            }
        } else {
            visit(c);
            ++p;
        }
    }
}

} // namespace

size_t countPlaceholders(const char *text, size_t length)
{
    size_t count = 0;
    scanCode(text, length, [&count](char c) {
        if (c == '?')
            ++count;
    });
    return count;
}

namespace {

/* The words of the code, upper-cased; a literal or quoted name is a word of its own. */
std::vector<std::string> codeWords(const char *text, size_t length)
{
    std::vector<std::string> words;
    std::string word;
    scanCode(text, length, [&](char c) {
        if (identifierChar(c)) {
            word.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            return;
        }
        if (!word.empty())
            words.push_back(word);
        word.clear();
        if (c == kLiteral)
            words.push_back(std::string(1, kLiteral));
    });
    if (!word.empty())
        words.push_back(word);
    return words;
}

/* Index of the LOCAL of a COPY ... FROM LOCAL statement's words, 0 when there is none. */
size_t localWord(const std::vector<std::string> &words)
{
    if (words.empty() || words[0] != "COPY")
        return 0;
    for (size_t i = 1; i + 1 < words.size(); ++i)
        if (words[i] == "FROM" && words[i + 1] == "LOCAL")
            return i + 1;
    return 0;
}

} // namespace

bool isCopyLocal(const char *text, size_t length)
{
    return localWord(codeWords(text, length)) != 0;
}

bool isCopyLocalStdin(const char *text, size_t length)
{
    std::vector<std::string> words = codeWords(text, length);
    size_t local = localWord(words);
    return local != 0 && local + 1 < words.size() && words[local + 1] == "STDIN";
}

bool severalStatements(const char *text, size_t length)
{
    bool separator = false;
    bool several = false;
    scanCode(text, length, [&](char c) {
        if (c == ';')
            separator = true;
        else if (separator && c != ' ' && c != '\t' && c != '\n' && c != '\r')
            several = true;
    });
    return several;
}

} // namespace zconvert
