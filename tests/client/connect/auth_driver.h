// Drives the connection state machine from the point where authentication is awaited with an
// arbitrary server byte stream: the stream is fed straight into the connection's input, the
// machine takes it, and the step function then runs until the connection is ready or has
// failed. The client's answers go out over a socket pair whose server end only reads them
// (and is shut for writing, so that a step that needs more than the stream sees its end). Request codes whose answer leaves the process (Kerberos 5 and GSSAPI exchanges, the
// terminal prompt of the password change, the one-second pause of the expiry notices) are
// rewritten to password requests first. Used by the robustness tests and the fuzz harness.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/conn.h"
#include "support/socket_pair_connection.h"
#include "connect/connect.h"
#include "connect/connection.h"
#include "protocol/input_buffer.h"
#include "zembra_client.h"

namespace robust {

inline uint32_t wordAt(const std::string &s, size_t at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Walks the stream the way the authentication step frames it and rewrites the request codes
// that would reach a KDC, the terminal or sleep.
inline std::string withoutInteractiveRequests(std::string s)
{
    size_t at = 0;
    while (at + 5 <= s.size()) {
        char type = s[at];
        uint32_t length = wordAt(s, at + 1);
        if (type == 'N' && length >= 4 && length <= 0x7fffffff) {
            at += 1 + length;
            continue;
        }
        if (type != 'R' || length < 8 || length > 2000 || at + 9 > s.size())
            break;
        uint32_t code = wordAt(s, at + 5);
        uint32_t replacement = code;
        switch (code) {
        case AUTH_CODE_KERBEROS5: replacement = AUTH_CODE_CLEARTEXT; break;
        case AUTH_CODE_GSS: replacement = AUTH_CODE_MD5; break;
        case AUTH_CODE_GSS_CONTINUE: replacement = AUTH_CODE_CRYPT; break;
        case AUTH_CODE_PASSWORD_EXPIRED: replacement = AUTH_CODE_SHA512; break;
        case AUTH_CODE_PASSWORD_CHANGED:
        case AUTH_CODE_PASSWORD_GRACE: replacement = 12; break;  // unknown: refused
        default: break;
        }
        for (int i = 0; i < 4; ++i)
            s[at + 5 + i] = static_cast<char>(replacement >> (24 - 8 * i));
        if (code == AUTH_CODE_OK)
            break;  // what follows is parsed as the start-up answer
        at += 1 + length;
    }
    return s;
}

class AuthRun {
  public:
    AuthRun() = default;
    ~AuthRun()
    {
        if (peer >= 0)
            close(peer);
        PQdisconnect(conn);
    }
    AuthRun(const AuthRun &) = delete;
    AuthRun &operator=(const AuthRun &) = delete;

    // False with a reason in `failure` when the machine neither finished nor failed, or
    // finished in an unsound state.
    bool run(const std::string &stream, unsigned protocolVersion, bool withPassword)
    {
        if (!zembra_test::openSocketPairConnection(&conn, &peer)) {
            failure = "set-up failed";
            return false;
        }
        conn->hostName.reset(strdup("localhost"));
        conn->userName.reset(strdup("alice"));
        conn->databaseName.reset(strdup("db"));
        if (withPassword)
            conn->password.reset(strdup("secret"));
        conn->passwordMissing = !withPassword;
        conn->protocolVersion = protocolVersion;
        conn->requestedProtocolVersion = protocolVersion;
        conn->connState = CONN_AWAITING_AUTH;
        conn->noticeHandlers.receiver = [](void *, const PGqueryResult *) {};

        fcntl(peer, F_SETFL, O_NONBLOCK);
        std::string bytes = withoutInteractiveRequests(stream);
        if (pqInputFeed(conn, bytes.data(), bytes.size()) != 0) {
            failure = "set-up failed";
            return false;
        }
        shutdown(peer, SHUT_WR);
        // First the machine takes what is buffered; then each step also receives, and sees
        // the end of the stream.
        PollResult advanced = pqConnectAdvance(conn);
        for (int round = 0; round < 100000; ++round) {
            drain();
            PollResult step = round == 0 ? advanced : PQconnectStep(conn);
            if (step == POLL_FAILED) {
                if (conn->connState != CONN_FAILED) {
                    failure = "failed step left the connection in another state";
                    return false;
                }
                if (conn->errorText.length == 0) {
                    failure = "failed without an error text";
                    return false;
                }
                return true;
            }
            if (step == POLL_DONE) {
                if (conn->connState != CONN_READY) {
                    failure = "finished step left the connection in another state";
                    return false;
                }
                return true;
            }
        }
        failure = "the state machine neither finished nor failed";
        return false;
    }

    std::string failure;
    PGconn *conn = nullptr;

  private:
    // What the client answers is read and dropped.
    void drain()
    {
        char sink[4096];
        while (recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }

    int peer = -1;
};

}  // namespace robust
