// Which bulk loads a statement text asks for. A COPY ... FROM LOCAL statement names the files
// the client may send ('pattern'[, ...] or STDIN) and the files it may write (its EXCEPTIONS
// and REJECTED DATA clauses); any other statement asks for no load at all. The bulk-load
// driver serves a load only with the names of its own statement, and the command layer
// refuses a load that the statement it sent did not ask for.
#pragma once

#include <string>
#include <vector>

struct PGconn;

// How a plain '...' literal reads a backslash: as itself (the server reported
// standard_conforming_strings on), as an escape (off), or not known, in which case a literal
// holding a backslash stands for both of its readings.
enum class BackslashReading { Unknown, Literal, Escape };

struct CopyLocalStatement {
    bool fromStdin = false;
    // The decoded names of each clause, every reading of every literal.
    std::vector<std::string> patterns;           // FROM LOCAL 'pattern', ...
    std::vector<std::string> exceptionsFiles;    // EXCEPTIONS 'file'
    std::vector<std::string> rejectedDataFiles;  // REJECTED DATA 'file'
};

// The COPY ... FROM LOCAL statements of a text, in order; the text is lexed as the server
// does (quoted names, escape, Unicode and dollar-quoted strings, nested comments, any case)
// and split at its semicolons. A text that does not lex (an unterminated literal, quoted
// name, or dollar quote) has none.
[[nodiscard]] std::vector<CopyLocalStatement> pqCopyLocalStatements(const char *text, BackslashReading reading);

// The reading the connection's server reported.
[[nodiscard]] BackslashReading pqBackslashReading(const PGconn *conn);

// The statement the next bulk load on the connection belongs to: the first COPY ... FROM
// LOCAL statement of the text last sent that no load has been served for yet. false when
// there is none (the last submission ran no statement text, or a text without one, or all its
// loads have been served). Throws std::bad_alloc when memory runs out.
[[nodiscard]] bool pqNextCopyLocalStatement(const PGconn *conn, CopyLocalStatement *statement);

// Whether a bulk load the server starts now is one the statement sent asked for; false also
// when memory runs out, so that such a load is refused.
bool pqBulkLoadRequested(const PGconn *conn) noexcept;
