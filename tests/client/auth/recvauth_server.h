// Test peer for the Kerberos 5 application exchange: krb5_recvauth on one end of a socket
// pair, on its own thread with its own library context and the keytab of KRB5_KTNAME.
#pragma once

extern "C" {
#include <et/com_err.h>
}
#include <krb5.h>

#include <string>
#include <thread>
#include <utility>

// krb5_recvauth on the peer end, on its own thread with its own library context.
class RecvAuthServer {
public:
    // serverPrincipal empty: any key of the keytab that matches the ticket is accepted.
    RecvAuthServer(int fd, std::string version, std::string serverPrincipal = "")
        : fd_(fd), version_(std::move(version)), serverPrincipal_(std::move(serverPrincipal)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RecvAuthServer() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // "client server" principals after a success, else "error: <text>".
    std::string outcome() {
        join();
        return outcome_;
    }

private:
    void serve() {
        krb5_context context = nullptr;
        if (krb5_init_context(&context) != 0) {
            outcome_ = "error: no context";
            return;
        }
        krb5_keytab keytab = nullptr;
        krb5_auth_context auth = nullptr;
        krb5_ticket *ticket = nullptr;
        krb5_principal server = nullptr;
        krb5_error_code code = krb5_kt_default(context, &keytab);
        if (code == 0 && !serverPrincipal_.empty()) code = krb5_parse_name(context, serverPrincipal_.c_str(), &server);
        if (code == 0)
            code = krb5_recvauth(context, &auth, &fd_, const_cast<char *>(version_.c_str()), server, 0, keytab,
                                 &ticket);
        if (server != nullptr) krb5_free_principal(context, server);
        if (code != 0) {
            outcome_ = std::string("error: ") + error_message(code);
        } else {
            char *client = nullptr, *server = nullptr;
            krb5_unparse_name(context, ticket->enc_part2->client, &client);
            krb5_unparse_name(context, ticket->server, &server);
            outcome_ = std::string(client) + " " + server;
            krb5_free_unparsed_name(context, client);
            krb5_free_unparsed_name(context, server);
            krb5_free_ticket(context, ticket);
        }
        // After a failure the library has already released the authentication context it made.
        if (code == 0 && auth != nullptr) krb5_auth_con_free(context, auth);
        if (keytab != nullptr) krb5_kt_close(context, keytab);
        krb5_free_context(context);
    }

    int fd_;
    std::string version_;
    std::string serverPrincipal_;
    std::string outcome_;
    std::thread thread_;
};
