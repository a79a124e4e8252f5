// Texts the parser raises from more than one reader.
#include "protocol/message_texts.h"

#include <cstdio>

#include "core/conn.h"
#include "core/text_buffer.h"

// The fixed wording takes 58 of the 96 bytes, so a name past 37 characters is cut, still
// NUL-terminated.
void pqLengthMismatchTextNamed(char (&text)[kLengthMismatchTextSize], const char *name) {
    snprintf(text, sizeof text, "message contents do not agree with length in message type %s", name);
}

// A zero type byte ends the quoted name after its opening quote.
void pqLengthMismatchText(char (&text)[kLengthMismatchTextSize], char type) {
    const char quoted[] = {'"', type, '"', '\0'};
    pqLengthMismatchTextNamed(text, quoted);
}

// Passed as an argument, a '%' type byte stays literal.
void pqReportLengthMismatch(PGconn *conn, char type) {
    char text[kLengthMismatchTextSize];
    pqLengthMismatchText(text, type);
    textBufferFormat(&conn->errorText, "%s\n", text);
}
