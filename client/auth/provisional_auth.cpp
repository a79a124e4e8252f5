// PROVISIONAL: stand-ins for the password-change and Kerberos 5 / GSSAPI steps until their
// own code lands (client/auth); each refuses its request with a clear text. Delete each
// definition when the real one is written, and this file once it is empty.
#include <cstdio>

#include "auth/auth.h"
#include "connect/conn.h"

int pqChangeExpiredPassword(PGconn *conn, int) {
    textBufferFormat(&conn->errorText, "password change on expiry is not supported by this client\n");
    return -1;
}

int pg_krb5_init(char *failureText) {
    snprintf(failureText, 1024, "Kerberos 5 authentication is not supported by this client\n");
    return -1;
}

int pg_krb5_sendauth(char *failureText, PGconn *, const char *) { return pg_krb5_init(failureText); }

int pqBeginGss(PGconn *conn) {
    textBufferFormat(&conn->errorText, "GSSAPI authentication is not supported by this client\n");
    return -1;
}

int pg_GSS_continue(PGconn *conn) { return pqBeginGss(conn); }
