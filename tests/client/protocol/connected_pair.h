// Test fixture: a fresh connection object whose socket is one end of a real socket pair (or
// of a loopback TCP connection); the test plays the server on the other end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/conn.h"
#include "connect/connection.h"

struct ConnectedPair {
    PGconn *conn = nullptr;
    int peer = -1;

    // A Unix-domain socket pair; the connection's end is non-blocking like every socket
    // the library opens.
    ConnectedPair() {
        conn = pqNewConnection();
        int fds[2];
        if (conn == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ADD_FAILURE() << "fixture set-up failed";
            return;
        }
        attach(fds[0], fds[1]);
    }

    ~ConnectedPair() {
        if (peer >= 0) close(peer);
        PQdisconnect(conn);
    }

    void attach(int connFd, int peerFd) {
        fcntl(connFd, F_SETFL, O_NONBLOCK);
        conn->socketFd = connFd;
        peer = peerFd;
    }

    // Replaces the socket pair by a loopback TCP connection (connection end non-blocking).
    void useLoopbackTcp() {
        close(conn->socketFd);
        close(peer);
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
        int client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        int server = accept(listener, nullptr, nullptr);
        ASSERT_GE(server, 0);
        close(listener);
        attach(client, server);
    }

    void peerSend(const std::string &bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything the peer can read right now, without waiting.
    std::string peerReadAvailable() {
        std::string all;
        char chunk[65536];
        for (;;) {
            ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }

    // Reads until the connection's end is closed.
    std::string peerReadToEnd() {
        std::string all;
        char chunk[65536];
        for (;;) {
            ssize_t n = read(peer, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }

    std::string error() const { return conn->errorText.text; }
};

inline std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}
