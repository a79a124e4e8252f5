// Texts the parser raises from more than one reader: each is written once, here.
#pragma once

#include <cstddef>

struct PGconn;

// Room for the length-mismatch text with any type byte.
constexpr size_t kLengthMismatchTextSize = 96;

// "message contents do not agree with length in message type "<type>"", without a newline.
void pqLengthMismatchText(char (&text)[kLengthMismatchTextSize], char type);
// The same text for a message known by name ("... in message type <name>", no quotes), as
// the bulk-load exchange names its messages.
void pqLengthMismatchTextNamed(char (&text)[kLengthMismatchTextSize], const char *name);

// Replaces conn->errorText with the length-mismatch text and a newline.
void pqReportLengthMismatch(PGconn *conn, char type);
