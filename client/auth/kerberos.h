// Kerberos 5 and GSSAPI: helpers shared by the Kerberos 5 exchange (kerberos.cpp) and the
// GSSAPI context steps (gssapi.cpp). The request handlers themselves are declared in auth.h.
#pragma once

#include <gssapi/gssapi.h>

#include "core/text_buffer.h"
#include "zembra_client.h"

// Application version text both sides of the Kerberos 5 exchange name.
inline constexpr const char *pqKerberosAppVersion = "zembra";

// Replaces conn->errorText with "prefix: text\n" lines for every text of the major status
// (GSS_C_GSS_CODE), then of the minor status (GSS_C_MECH_CODE).
void pqReportGssError(PGconn *conn, const char *prefix, OM_uint32 majorStatus, OM_uint32 minorStatus);

// Appends "prefix: text\n" for each text gss_display_status gives for one status code.
void pqAppendGssStatus(TextBuffer *buffer, const char *prefix, OM_uint32 status, int statusType);
