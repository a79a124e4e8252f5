// GSSAPI authentication (request codes 7 and 8): a security context for the host-based
// service "<krbsrvname>@<krbhostname>" is built step by step; each output token travels to the
// server in a 'p' message and each server token arrives with a continue request.
#include <gssapi/gssapi.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/auth.h"
#include "auth/kerberos.h"
#include "core/conn.h"
#include "core/sys_helpers.h"
#include "io/socket_io.h"

// One status code can stand for several messages. gss_display_status returns one per call and
// keeps its place in messageContext, so the loop runs until that is zero again. Each message
// becomes its own line behind the same prefix. When a status cannot be displayed, the lines
// appended so far stay.
void pqAppendGssStatus(TextBuffer *buffer, const char *prefix, OM_uint32 status, int statusType) {
    OM_uint32 messageContext = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        OM_uint32 major = gss_display_status(&minor, status, statusType, GSS_C_NO_OID, &messageContext, &text);
        if (GSS_ERROR(major)) break;
        // A gss_buffer_desc is counted and need not end in a NUL, so the precision bounds the
        // read.
        textBufferAppendFormat(buffer, "%s: %.*s\n", prefix, int(text.length),
                               text.value != nullptr ? static_cast<const char *>(text.value) : "");
        gss_release_buffer(&minor, &text);
    } while (messageContext != 0);
}

// Replaces the connection's error text with the general GSSAPI messages followed by those of the
// mechanism. The reset comes first because pqAppendGssStatus only appends.
void pqReportGssError(PGconn *conn, const char *prefix, OM_uint32 majorStatus, OM_uint32 minorStatus) {
    textBufferReset(&conn->errorText);
    pqAppendGssStatus(&conn->errorText, prefix, majorStatus, GSS_C_GSS_CODE);
    pqAppendGssStatus(&conn->errorText, prefix, minorStatus, GSS_C_MECH_CODE);
}

int pqBeginGss(PGconn *conn) {
    // The context stays in conn after a completed exchange too, so a second start request is
    // refused then as well as midway.
    if (conn->gssContext != GSS_C_NO_CONTEXT) {
        textBufferFormat(&conn->errorText, "duplicate GSS authentication request\n");
        return -1;
    }

    // "service@host"; the host part may hold up to 1025 characters. On the heap, not in a
    // std::vector: a C call must not throw.
    const char *service =
        conn->kerberosServiceName != nullptr ? conn->kerberosServiceName.get() : "zembra";
    const char *host = conn->kerberosHostName != nullptr ? conn->kerberosHostName.get() : "";
    // The 1027 covers the '@', 1025 host characters and the NUL: with "zembra" the buffer is 6 +
    // 1027 = 1033 bytes. snprintf cuts a longer host.
    size_t targetSize = strlen(service) + 1027;
    struct TargetText {
        char *text;
        ~TargetText() { free(text); }
    } target{static_cast<char *>(malloc(targetSize))};
    if (target.text == nullptr) {
        pqReportOutOfMemory(&conn->errorText);
        return -1;
    }
    snprintf(target.text, targetSize, "%s@%s", service, host);

    // The import below overwrites the handle, so a name still held would leak without this
    // release.
    if (conn->gssTargetName != GSS_C_NO_NAME) {
        OM_uint32 ignored = 0;
        gss_release_name(&ignored, &conn->gssTargetName);
    }
    gss_buffer_desc targetText;
    targetText.value = target.text;
    targetText.length = strlen(target.text);
    OM_uint32 minor = 0;
    OM_uint32 major = gss_import_name(&minor, &targetText, GSS_C_NT_HOSTBASED_SERVICE, &conn->gssTargetName);
    if (major != GSS_S_COMPLETE) {
        pqReportGssError(conn, "GSSAPI name import error", major, minor);
        return -1;
    }

    conn->gssContext = GSS_C_NO_CONTEXT;
    return pg_GSS_continue(conn);
}

// Runs one step and returns 0 both when the context is complete and when the server must answer
// first; in the latter case its next continue request leads back here.
int pg_GSS_continue(PGconn *conn) {
    // The first step has no input; later steps take the token of the continue request.
    gss_buffer_desc inputToken;
    inputToken.length = conn->gssInput.length;
    inputToken.value = conn->gssInput.value;
    gss_buffer_t input = conn->gssContext != GSS_C_NO_CONTEXT ? &inputToken : GSS_C_NO_BUFFER;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;

    OM_uint32 minor = 0;
    OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &conn->gssContext, conn->gssTargetName,
                                           GSS_C_NO_OID, GSS_C_MUTUAL_FLAG | GSS_C_DELEG_FLAG, 0,
                                           GSS_C_NO_CHANNEL_BINDINGS, input, nullptr, &output,
                                           nullptr, nullptr);

    // The step has used up the server's token; clearing pointer and length keeps a later step from
    // reading or freeing it again.
    if (conn->gssContext != GSS_C_NO_CONTEXT) {
        free(conn->gssInput.value);
        conn->gssInput.value = nullptr;
        conn->gssInput.length = 0;
    }

    OM_uint32 ignored = 0;
    // The token goes out before major is judged, because a failed step can also produce one for
    // the server.
    if (output.length != 0) {
        sigset_t savedMask;
        bool sigpipePending = false;
        if (pqSuppressSigpipe(&savedMask, &sigpipePending) != 0) {
            char errorBuffer[256];
            textBufferFormat(&conn->errorText, "pg_GSS_continue: could not set signal characteristics: %s\n",
                             pqSystemErrorText(errno, errorBuffer, sizeof errorBuffer));
            gss_release_buffer(&ignored, &output);
            return -1;
        }
        // Cleared so that an EPIPE left from an earlier call is not taken for a broken pipe in
        // this send.
        errno = 0;
        int sent = pqSendWholeMessage(conn, 'p', output.value, output.length);
        pqReleaseSigpipe(&savedMask, sigpipePending, sent != 0 && errno == EPIPE);
        if (sent != 0) {
            gss_release_buffer(&ignored, &output);
            return -1;
        }
    }
    gss_release_buffer(&ignored, &output);

    if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
        pqReportGssError(conn, "GSSAPI continuation error", major, minor);
        // The steps share this name, so it is released only on failure here or on completion
        // below.
        gss_release_name(&ignored, &conn->gssTargetName);
        if (conn->gssContext != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&ignored, &conn->gssContext, GSS_C_NO_BUFFER);
        return -1;
    }
    if (major == GSS_S_COMPLETE) gss_release_name(&ignored, &conn->gssTargetName);
    return 0;
}
