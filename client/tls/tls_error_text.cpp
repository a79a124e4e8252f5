// Texts for the TLS library's queued errors, as used in every TLS failure message. The text
// lives in its own small allocation; when even that fails a static text stands in.
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/text_buffer.h"
#include "tls/tls.h"

namespace {

char outOfMemoryText[] = "Out of memory allocating error description";
constexpr size_t errorTextSize = 128;

}  // namespace

char *pqTlsErrorText(void) {
    char *text = static_cast<char *>(malloc(errorTextSize));
    if (text == nullptr) return outOfMemoryText;
    unsigned long code = ERR_get_error();
    if (code == 0) {
        snprintf(text, errorTextSize, "%s", "No SSL error reported");
        return text;
    }
    const char *reason = ERR_reason_error_string(code);
    if (reason != nullptr)
        snprintf(text, errorTextSize, "%s", reason);
    else
        snprintf(text, errorTextSize, "SSL error code %lu", code);
    return text;
}

void pqTlsFreeErrorText(char *text) {
    if (text != outOfMemoryText) free(text);
}

void pqReportTlsConnectFailure(PGconn *conn, const char *reason) {
    textBufferFormat(&conn->errorText, "could not establish SSL connection: %s\n", reason);
}
