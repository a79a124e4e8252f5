// The service file: named sections of option settings, read while a connection string is
// parsed. Its values fill only options that are still unset.
#pragma once

#include "core/text_buffer.h"
#include "zembra_client.h"

// Result codes of pqReadServiceFile.
enum {
    SERVICE_FILE_OK = 0,
    SERVICE_FILE_MISSING = 1,
    SERVICE_FILE_LINE_TOO_LONG = 2,
    SERVICE_FILE_SYNTAX_ERROR = 3,
};

// Applies the section named by the "service" option (or PGSERVICE) of the zb_service.conf
// in PGSYSCONFDIR (or the compiled directory). Returns one of the codes above; on a
// nonzero code errorText's contents are replaced with the message.
[[nodiscard]] int pqReadServiceFile(ConnOption *options, TextBuffer *errorText);
