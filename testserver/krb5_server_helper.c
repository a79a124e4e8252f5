/* Server side of the Kerberos 5 application exchange for the protocol test server: runs
 * krb5_recvauth on an inherited socket with the keytab named by KRB5_KTNAME and reports
 * the outcome on standard output, one line:
 *   CLIENT <client principal> SERVER <server principal>   (exit status 0)
 *   ERROR <library text>                                  (exit status 1)
 *
 *   krb5_server_helper FD [APPLICATION_VERSION]
 * A version other than the client's makes the library refuse the exchange with an error
 * reply, as a server of another application would. */
#include <krb5.h>
#include <stdio.h>
#include <stdlib.h>

static int fail(krb5_context context, const char *what, krb5_error_code code) {
    const char *text = context ? krb5_get_error_message(context, code) : "no context";
    printf("ERROR %s: %s\n", what, text);
    if (context) krb5_free_error_message(context, text);
    fflush(stdout);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FD [APPLICATION_VERSION]\n", argv[0]);
        return 2;
    }
    int fd = atoi(argv[1]);
    char *version = argc > 2 ? argv[2] : "zembra";

    krb5_context context = NULL;
    krb5_error_code code = krb5_init_context(&context);
    if (code) return fail(NULL, "krb5_init_context", code);

    krb5_keytab keytab = NULL;
    code = krb5_kt_default(context, &keytab);
    if (code) return fail(context, "krb5_kt_default", code);

    /* No server principal: any key of the keytab that matches the ticket is accepted. */
    krb5_auth_context auth = NULL;
    krb5_ticket *ticket = NULL;
    code = krb5_recvauth(context, &auth, (krb5_pointer)&fd, version, NULL, 0, keytab, &ticket);
    if (code) {
        /* The library has released the authentication context it made. */
        int status = fail(context, "krb5_recvauth", code);
        krb5_kt_close(context, keytab);
        krb5_free_context(context);
        return status;
    }

    char *client = NULL, *server = NULL;
    code = krb5_unparse_name(context, ticket->enc_part2->client, &client);
    if (!code) code = krb5_unparse_name(context, ticket->server, &server);
    if (code) return fail(context, "krb5_unparse_name", code);
    printf("CLIENT %s SERVER %s\n", client, server);
    fflush(stdout);

    krb5_free_unparsed_name(context, client);
    krb5_free_unparsed_name(context, server);
    krb5_free_ticket(context, ticket);
    krb5_auth_con_free(context, auth);
    krb5_kt_close(context, keytab);
    krb5_free_context(context);
    return 0;
}
