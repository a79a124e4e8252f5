// Texts the parser raises from more than one reader.
#include "protocol/message_texts.h"

#include <cstdio>

#include "core/conn.h"
#include "core/text_buffer.h"

void pqLengthMismatchText(char (&text)[kLengthMismatchTextSize], char type) {
    snprintf(text, sizeof text, "message contents do not agree with length in message type \"%c\"", type);
}

void pqReportLengthMismatch(PGconn *conn, char type) {
    char text[kLengthMismatchTextSize];
    pqLengthMismatchText(text, type);
    textBufferFormat(&conn->errorText, "%s\n", text);
}
