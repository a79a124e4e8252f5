// Test support for the command layer: a ready connection whose socket is one end of a
// loopback TCP connection, with the test playing the server on the other end. Server
// messages are built with the independent encoder of wire_encoder.h; what the client sent is
// split into messages by a decoder of its own, so tests can assert exact bytes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/protocol/connected_pair.h"
#include "client/protocol/wire_encoder.h"
#include "core/conn.h"
#include "core/result.h"
#include "zembra_client.h"

namespace exectest {

using wire::Body;
using wire::message;

// One message the client sent: type byte and body.
struct ClientMessage {
    char type;
    std::string body;
    bool operator==(const ClientMessage &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const ClientMessage &m)
{
    out << m.type << "[";
    for (unsigned char c : m.body) {
        if (c >= 32 && c < 127)
            out << c;
        else
            out << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    }
    return out << "]";
}

// Splits a byte stream of typed messages; a trailing incomplete message is reported as a
// message of type '?' holding the rest.
inline std::vector<ClientMessage> splitMessages(const std::string &bytes)
{
    std::vector<ClientMessage> out;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 5) {
            out.push_back({'?', bytes.substr(at)});
            break;
        }
        auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
        uint32_t length = b(at + 1) << 24 | b(at + 2) << 16 | b(at + 3) << 8 | b(at + 4);
        if (length < 4 || bytes.size() - at - 1 < length) {
            out.push_back({'?', bytes.substr(at)});
            break;
        }
        out.push_back({bytes[at], bytes.substr(at + 5, length - 4)});
        at += 1 + length;
    }
    return out;
}

// Reads one whole message from a blocking descriptor; false at the end of the stream.
inline bool readClientMessage(int fd, ClientMessage *m)
{
    auto readExactly = [fd](char *into, size_t count) {
        size_t got = 0;
        while (got < count) {
            ssize_t n = read(fd, into + got, count - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    unsigned char header[5];
    if (!readExactly(reinterpret_cast<char *>(header), 5))
        return false;
    uint32_t length = uint32_t(header[1]) << 24 | uint32_t(header[2]) << 16 |
                      uint32_t(header[3]) << 8 | header[4];
    if (length < 4)
        return false;
    m->type = static_cast<char>(header[0]);
    m->body.resize(length - 4);
    return readExactly(m->body.data(), length - 4);
}

// Server answers used throughout.
inline std::string rowDescription(const std::vector<std::string> &names)
{
    return wire::rowDescription(0x30006, wire::textColumns(names));
}
inline std::string errorReport(const std::string &text, const std::string &state = "42601")
{
    return wire::report('E', {{'S', "ERROR"}, {'C', state}, {'M', text}});
}
inline std::string ready() { return wire::readyForQuery('I'); }
inline std::string complete(const std::string &tag) { return wire::commandComplete(tag); }
// Protocol 3.6 error text for the report above.
inline std::string errorText(const std::string &text) { return "ERROR :  " + text + "\n"; }

// A connection in the ready state on loopback TCP, protocol 3.6, with notices recorded.
struct ReadyConnection : ConnectedPair {
    std::vector<std::string> notices;
    std::thread server;

    ReadyConnection()
    {
        useLoopbackTcp();
        conn->connState = CONN_READY;
        conn->protocolVersion = 0x30006;
        PQreplaceNoticeReceiver(conn, wire::recordNotice, &notices);
        // A server thread that fails never blocks the test for long.
        timeval limit{20, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    ~ReadyConnection()
    {
        if (server.joinable())
            server.join();
    }

    // Runs the server side on its own thread (for exchanges that must interleave).
    void serve(std::function<void(int peerFd)> body)
    {
        server = std::thread([this, body] { body(peer); });
    }
    void joinServer()
    {
        if (server.joinable())
            server.join();
    }

    // Everything the client sent so far, as messages (the peer reads without waiting).
    std::vector<ClientMessage> sent() { return splitMessages(peerReadAvailable()); }

    // Closes the server's end: the client sees the end of the stream.
    void closePeer()
    {
        shutdown(peer, SHUT_RDWR);
        close(peer);
        peer = -1;
    }

    // Aborts the server's end with a reset and waits until the client's socket has seen it.
    void resetPeer()
    {
        linger abort{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(peer);
        peer = -1;
        pollfd entry{conn->socketFd, POLLIN, 0};
        poll(&entry, 1, 10000);
    }
};

// The result as one comparable line (see wire::describeResult), "null" for no result.
inline std::string describe(const PGqueryResult *res)
{
    return res == nullptr ? "null" : wire::describeResult(res);
}

// Takes and frees one result, returning its description.
inline std::string take(PGqueryResult *res)
{
    std::string s = describe(res);
    PQfreeResult(res);
    return s;
}

}  // namespace exectest
