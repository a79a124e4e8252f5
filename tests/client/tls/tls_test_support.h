// Test support for the TLS layer: certificates made at test time with the openssl command
// (CAs, server and client certificates with chosen names), a TLS server on a loopback socket
// running in its own thread, and a client connection driven through the TLS layer's own calls.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "client/auth/child_run.h"
#include "core/conn.h"
#include "connect/connection.h"
#include "core/sys_helpers.h"
#include "io/tls_io.h"
#include "tls/tls.h"

namespace tlstest {

// A private directory removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/zembra-tls-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void writeFile(const std::string &path, const std::string &contents, mode_t mode = 0600) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void runCommand(const std::string &command) {
    std::string quiet = command + " >/dev/null 2>&1";
    int status = std::system(quiet.c_str());
    ASSERT_EQ(status, 0) << "command failed: " << command;
}

// Certificates and keys made with the openssl command under one directory. EC keys keep the
// generation quick.
class TestPki {
  public:
    std::string dir() const { return dir_.path(); }
    std::string crt(const std::string &name) const { return dir_.file(name + ".crt"); }
    std::string key(const std::string &name) const { return dir_.file(name + ".key"); }

    // A self-signed certificate authority "name".
    void makeCa(const std::string &name, const std::string &commonName) {
        runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                   " -days 3 -subj '/CN=" + commonName + "' -keyout " + key(name) +
                   " -out " + crt(name));
    }

    // A certificate "name" for subject (e.g. "/CN=db.sales.test" or "/O=Zembra"), signed by
    // CA "ca", with the subjectAltName entries altNames ("DNS:a,IP:10.1.2.3") unless empty.
    void issue(const std::string &name, const std::string &ca, const std::string &subject,
               const std::string &altNames = "") {
        runCommand("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                   " -subj '" + subject + "' -keyout " + key(name) + " -out " +
                   dir_.file(name + ".csr"));
        std::string extensions;
        if (!altNames.empty()) {
            writeFile(dir_.file(name + ".ext"), "subjectAltName=" + altNames + "\n");
            extensions = " -extfile " + dir_.file(name + ".ext");
        }
        runCommand("openssl x509 -req -days 3 -in " + dir_.file(name + ".csr") + " -CA " +
                   crt(ca) + " -CAkey " + key(ca) + " -CAcreateserial -out " + crt(name) +
                   extensions);
    }

  private:
    TempDir dir_;
};

// The certificate in a PEM file (caller frees).
inline X509 *loadCertificate(const std::string &path) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return cert;
}

// Sets ZEMSH_HOME for the test's lifetime (restores the previous value afterwards).
class HomeOverride {
  public:
    explicit HomeOverride(const std::string &home) {
        const char *old = getenv("ZEMSH_HOME");
        if (old != nullptr) saved_ = old, hadValue_ = true;
        setenv("ZEMSH_HOME", home.c_str(), 1);
    }
    ~HomeOverride() {
        if (hadValue_)
            setenv("ZEMSH_HOME", saved_.c_str(), 1);
        else
            unsetenv("ZEMSH_HOME");
    }

  private:
    std::string saved_;
    bool hadValue_ = false;
};

// Runs body in a forked child that has taken on an account without a password-database entry
// (effective user 54321) and has no ZEMSH_HOME, so that no home directory can be found, and
// returns the text body returned (or what went wrong with the child). Needs root.
inline std::string runWithoutHomeDirectory(const std::function<std::string()> &body) {
    ChildOutcome outcome = runWithoutTerminal("", [&] {
        unsetenv("ZEMSH_HOME");
        if (seteuid(54321) != 0) return std::string("child: seteuid failed");
        return body();
    });
    if (!outcome.failure.empty()) return "child: " + outcome.failure;
    if (!outcome.exitedNormally) return "child: did not exit normally";
    return outcome.report;
}

struct ServerConfig {
    std::string certFile;
    std::string keyFile;
    std::string clientCaFile;        // when set, the server asks for a client certificate
    bool requireClientCert = false;  // and refuses a handshake without one
    bool ipv6 = false;
    bool plainOnly = false;          // no TLS at all: the session callback gets only the socket
};

// Accepts one connection on a loopback port and runs a TLS server handshake on it in a thread,
// then hands the session to the test's callback. Everything the thread learns is read after
// join().
class TlsTestServer {
  public:
    using Session = std::function<void(SSL *session, int fd)>;

    TlsTestServer(ServerConfig config, Session session)
        : config_(std::move(config)), session_(std::move(session)) {
        int family = config_.ipv6 ? AF_INET6 : AF_INET;
        listenFd_ = socket(family, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage address{};
        socklen_t length;
        if (config_.ipv6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&address);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in4;
        }
        if (bind(listenFd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listenFd_, 4) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = config_.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~TlsTestServer() {
        if (thread_.joinable()) {
            shutdown(listenFd_, SHUT_RDWR);  // wakes accept when no client ever came
            thread_.join();
        }
        close(listenFd_);
    }

    int port() const { return port_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // After join():
    bool handshakeDone() const { return handshakeDone_; }
    const std::string &clientSubject() const { return clientSubject_; }
    const std::string &serverError() const { return serverError_; }

  private:
    void serve() {
        // The server's own writes to a vanished client must not raise SIGPIPE in the process.
        sigset_t sigpipe;
        sigemptyset(&sigpipe);
        sigaddset(&sigpipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);

        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        timeval limit{30, 0};  // a safety net against a test that stops talking
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (config_.plainOnly) {
            session_(nullptr, fd);
            close(fd);
            return;
        }
        SSL_CTX *context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, config_.certFile.c_str());
        SSL_CTX_use_PrivateKey_file(context, config_.keyFile.c_str(), SSL_FILETYPE_PEM);
        if (!config_.clientCaFile.empty()) {
            SSL_CTX_load_verify_locations(context, config_.clientCaFile.c_str(), nullptr);
            SSL_CTX_set_client_CA_list(context, SSL_load_client_CA_file(config_.clientCaFile.c_str()));
            SSL_CTX_set_verify(context,
                               SSL_VERIFY_PEER |
                                   (config_.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                               nullptr);
        }
        SSL *session = SSL_new(context);
        SSL_set_fd(session, fd);
        if (SSL_accept(session) == 1) {
            handshakeDone_ = true;
            X509 *peer = SSL_get1_peer_certificate(session);
            if (peer != nullptr) {
                char subject[256];
                X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
                clientSubject_ = subject;
                X509_free(peer);
            }
            if (session_) session_(session, fd);
        } else {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            serverError_ = text;
        }
        SSL_free(session);
        SSL_CTX_free(context);
        ERR_clear_error();
        close(fd);
    }

    ServerConfig config_;
    Session session_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    bool handshakeDone_ = false;
    std::string clientSubject_;
    std::string serverError_;
};

// Server session actions.
inline void closeNotifyAndLeave(SSL *session, int) { SSL_shutdown(session); }

// Waits for the socket as a handshake or I/O step asked; false (with a test failure) when
// nothing happens for a long time, so that a broken peer cannot hang the suite.
inline bool waitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    int ready;
    do ready = poll(&entry, 1, 30000);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        ADD_FAILURE() << "socket did not become ready";
        return false;
    }
    return true;
}

// A connection object with a non-blocking socket connected to the loopback port, as the
// connection state machine leaves it when the server has answered 'S'.
struct ClientConnection {
    PGconn *conn = nullptr;

    ClientConnection(int port, const char *sslMode, const char *host, bool ipv6 = false) {
        conn = pqNewConnection();
        if (conn == nullptr) throw std::runtime_error("pqNewConnection failed");
        conn->sslMode.reset(strdup(sslMode));
        if (host != nullptr) conn->hostNameCopy.reset(strdup(host));
        if (port <= 0) return;
        int family = ipv6 ? AF_INET6 : AF_INET;
        conn->socketFd = socket(family, SOCK_STREAM, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (ipv6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof *in6;
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&address);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in4->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof *in4;
        }
        if (connect(conn->socketFd, reinterpret_cast<sockaddr *>(&address), length) != 0)
            throw std::runtime_error("cannot connect to the loopback server");
        if (pqSetNonBlocking(conn->socketFd) != 0)
            throw std::runtime_error("cannot make the client socket non-blocking");
    }
    ~ClientConnection() { pqFreeConnection(conn); }
    ClientConnection(const ClientConnection &) = delete;
    ClientConnection &operator=(const ClientConnection &) = delete;

    void setFile(OwnedText PGconn::*field, const std::string &path) {
        (conn->*field).reset(strdup(path.c_str()));
    }
    std::string errorText() const { return conn->errorText.text; }

    // Runs handshake steps until one finishes or fails, waiting on the socket in between.
    PollResult handshake() {
        for (;;) {
            PollResult step = pqTlsHandshake(conn);
            if (step == POLL_READ) {
                if (!waitFor(conn->socketFd, POLLIN)) return POLL_FAILED;
            } else if (step == POLL_WRITE) {
                if (!waitFor(conn->socketFd, POLLOUT)) return POLL_FAILED;
            } else {
                return step;
            }
        }
    }

    // Session set-up and handshake in one.
    PollResult connectTls() {
        if (pqTlsCreateSession(conn) != 0) return POLL_FAILED;
        return handshake();
    }
};

}  // namespace tlstest
