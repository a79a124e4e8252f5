// Load-balance negotiation against test server nodes on 127.0.0.1, 127.0.0.2 and 127.0.0.3
// (and ::1): a decline keeps the socket, a redirect connects to the named node (also to the
// first node itself) and only the first node is ever asked, invalid, split or empty answers
// and a dead target end with their texts and states, and a restart goes straight to the
// target.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "connect/cancel.h"
#include "core/conn.h"
#include "connect/connect.h"
#include "connect/load_balance.h"
#include "support/api_handles.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"

namespace {

using zembra_test::RecordEntry;
using zembra_test::ScratchDir;
using zembra_test::TestServer;
using zembra_test::int32Bytes;
using zembra_test::toHex;

using zembra_test::Conn;

// A port on which nothing listens on the loopback addresses used here, held for the test.
std::string unusedPort() {
    return std::to_string(zembra_test::reserveUnusedPort());
}

std::string targetScenario(const std::string &host, int port) {
    return R"({"load_balance": {"host": ")" + host + R"(", "port": )" + std::to_string(port) + "}}";
}

// Reads the peer address as IPv4, so it fits only connections over that family; the test with an
// IPv6 target checks the address family instead. The port is stored in network byte order and is
// converted before printing.
std::string remoteText(const PGconn *conn) {
    char text[64] = "";
    auto *in = reinterpret_cast<const sockaddr_in *>(&conn->remoteAddr.address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

// Drives the client against up to two shared test servers. Tests with a redirect start second_
// before first_, because the scenario of first_ has to contain the port that second_ received.
class LoadBalanceTest : public zembra_test::CleanClientTest {
  protected:
    // A connection to first with the negotiation switched on, driven to its end.
    Conn openBalanced(const TestServer &first, const char *sslmode = "disable",
                      const char *host = "127.0.0.1", int preferredFamily = 0) {
        return openBalancedAt(host, first.portText(), sslmode, preferredFamily);
    }
    Conn openBalancedAt(const char *host, const std::string &port, const char *sslmode = "disable",
                        int preferredFamily = 0) {
        // Preparing and completing are separate steps so that the family and the load-balance
        // switch can be set in between. Both must be in place before PQcompleteOpen, which
        // resolves the host and runs the negotiation. The connection is returned even when the
        // open failed, so each test checks the state itself.
        Conn conn(PQprepareFromParams(host, port.c_str(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr, sslmode));
        conn->preferredFamily = preferredFamily;
        PQsetLoadBalance(conn.get(), 1);
        PQcompleteOpen(conn.get());
        return conn;
    }

    TestServer first_, second_;
};

TEST_F(LoadBalanceTest, DeclineKeepsTheSocket) {
    ASSERT_TRUE(first_.start("{}"));
    Conn conn = openBalanced(first_, "prefer");
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    EXPECT_EQ(PQloadBalanceState(conn.get()), LB_DECLINED);
    // The client is closed and the server stopped before the records are read, so nothing can be
    // added to them while they are counted.
    conn.reset();
    first_.stop();
    auto requests = first_.records({"load_balance_request"});
    ASSERT_EQ(requests.size(), 1u);
    // The request is 8 bytes: a four-byte length of 8, which counts itself, and a four-byte
    // request code. It carries no type byte.
    EXPECT_EQ(requests[0].field("hex"), "0000000804d30000");
    // The TLS request and the start-up packet follow on the same connection.
    for (const char *event : {"load_balance_request", "tls_request", "startup"}) {
        auto entries = first_.records({event});
        ASSERT_EQ(entries.size(), 1u) << event;
        // Finding all three messages under connection number 1 proves that the client went on with
        // the socket it had asked on and did not reconnect.
        EXPECT_EQ(entries[0].number("conn"), 1) << event;
    }
}

TEST_F(LoadBalanceTest, RedirectConnectsToTheTarget) {
    // The target has to run first, since its port is only known after the start and goes into the
    // scenario of the first node.
    ASSERT_TRUE(second_.start("{}", {"127.0.0.2"}));
    ASSERT_TRUE(first_.start(targetScenario("127.0.0.2", second_.port())));
    Conn conn = openBalanced(first_, "prefer");
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    // A successful redirect ends in LB_REDIRECTING; there is no separate state for having arrived
    // at the target.
    EXPECT_EQ(PQloadBalanceState(conn.get()), LB_REDIRECTING);
    EXPECT_STREQ(PQhostOf(conn.get()), "127.0.0.2");
    EXPECT_EQ(PQportOf(conn.get()), second_.portText());
    EXPECT_STREQ(conn->hostNameCopy.get(), "127.0.0.1") << "the name the user gave stays for verify-full";
    EXPECT_EQ(remoteText(conn.get()), "127.0.0.2:" + second_.portText());

    std::unique_ptr<CancelHandle, void (*)(CancelHandle *)> handle(PQcreateCancelHandle(conn.get()),
                                                                   PQfreeCancelHandle);
    ASSERT_NE(handle, nullptr);
    // Compares the whole stored address, so the cancel handle must hold the target's host and port
    // and not those of the node the user named.
    EXPECT_EQ(memcmp(&handle->serverAddress, &conn->remoteAddr, sizeof conn->remoteAddr), 0)
        << "a cancel goes to the target";

    // A restart goes to the target directly and does not ask again.
    PQreconnect(conn.get());
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    conn.reset();
    first_.stop();
    second_.stop();
    // The counts cover the first open and the restart together. One request in total shows that
    // the restart did not ask again, and two start-up packets at the target with none at the first
    // node show that both sessions ran on the target.
    EXPECT_EQ(first_.records({"load_balance_request"}).size(), 1u);
    EXPECT_TRUE(first_.records({"startup"}).empty());
    EXPECT_TRUE(second_.records({"load_balance_request"}).empty());
    // The target's 'N' is remembered: the restart goes on without asking for TLS.
    EXPECT_EQ(second_.records({"tls_request"}).size(), 1u);
    EXPECT_EQ(second_.records({"startup"}).size(), 2u);
}

TEST_F(LoadBalanceTest, TargetNamingTheFirstNodeConnectsAgain) {
    // The node names itself, so its port must be known before it starts.
    TestServer node;
    // With a port picked beforehand, the same number can go into the scenario and into the start
    // call; a port assigned during the start would come too late for the scenario.
    std::string port = unusedPort();
    ASSERT_TRUE(node.start(targetScenario("127.0.0.1", std::stoi(port)), {"127.0.0.1"},
                           std::stoi(port)));
    Conn conn = openBalanced(node);
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    conn.reset();
    node.stop();
    auto requests = node.records({"load_balance_request"});
    auto startups = node.records({"startup"});
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(startups.size(), 1u);
    // The question arrives on connection 1 and the start-up packet on connection 2. Even a target
    // with the same address as the current peer is therefore connected to anew, and the asking
    // socket is not reused.
    EXPECT_EQ(requests[0].number("conn"), 1);
    EXPECT_EQ(startups[0].number("conn"), 2) << "the first socket was closed";
}

TEST_F(LoadBalanceTest, PortZeroMeans5433) {
    // The target needs exactly this port, which another program may hold, so a failed start skips
    // the test instead of failing it.
    if (!second_.start("{}", {"127.0.0.2"}, 5433)) GTEST_SKIP() << "127.0.0.2:5433 is in use";
    ASSERT_TRUE(first_.start(targetScenario("127.0.0.2", 0)));
    Conn conn = openBalanced(first_);
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    // The port option keeps the "0" as the server sent it. The replacement by 5433 happens only
    // for the address that is actually connected to.
    EXPECT_STREQ(PQportOf(conn.get()), "0");
    EXPECT_EQ(remoteText(conn.get()), "127.0.0.2:5433");
}

TEST_F(LoadBalanceTest, InvalidAnswers) {
    auto yes = [](int32_t length, int32_t port, const std::string &host) {
        return toHex("Y" + int32Bytes(length) + int32Bytes(port) + host);
    };
    const char *invalidTarget = "received invalid host/port information to load balance negotiation\n";
    // The state shows how far the negotiation got. A first byte other than 'Y' leaves
    // LB_REQUESTED, and a 'Y' with an unusable body leaves LB_TARGET_RECEIVED. The empty host,
    // with 8 + 1 = 9 bytes, is well formed and fails only on connecting, hence LB_TARGET_FAILED.
    // In the split row, substr(2) drops the two hex digits of the 'Y' already sent as 59; the
    // bytes would be valid together, but an answer that does not arrive in one read is refused.
    struct Case {
        const char *name;
        std::string reply;  // the reply list sent instead of the answer
        const char *text;
        int state;
    } cases[] = {
        {"another byte", R"([{"raw": "58"}, "stall"])",
         "received invalid response to load balance negotiation: X\n", LB_REQUESTED},
        {"host without NUL", "[{\"raw\": \"" + yes(12, 7, "abcd") + "\"}, \"stall\"]",
         invalidTarget, LB_TARGET_RECEIVED},
        {"host longer than 272 bytes",
         "[{\"raw\": \"" + yes(8 + 300, 7, std::string(299, 'a') + '\0') + "\"}, \"stall\"]",
         invalidTarget, LB_TARGET_RECEIVED},
        {"length without a host", "[{\"raw\": \"" + yes(8, 7, "") + "\"}, \"stall\"]",
         invalidTarget, LB_TARGET_RECEIVED},
        {"answer split across reads",
         "[{\"raw\": \"59\"}, {\"sleep\": 0.3}, {\"raw\": \"" +
             yes(18, 7, std::string("127.0.0.1") + '\0').substr(2) + "\"}, \"stall\"]",
         invalidTarget, LB_TARGET_RECEIVED},
        {"length word below zero", "[{\"raw\": \"" + yes(INT32_MIN, 7, std::string("h") + '\0') + "\"}, \"stall\"]",
         invalidTarget, LB_TARGET_RECEIVED},
        {"empty host", "[{\"raw\": \"" + yes(9, 7, std::string(1, '\0')) + "\"}, \"stall\"]",
         "failed to connect to load balance target  on port 7 - check network/firewall settings\n",
         LB_TARGET_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a server of its own, because the faulty reply is part of the scenario
        // given at the start.
        TestServer server;
        ASSERT_TRUE(server.start(R"({"faults": {"load_balance_request": )" + c.reply + "}}"));
        Conn conn = openBalanced(server);
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
        EXPECT_STREQ(PQerrorText(conn.get()), c.text);
        EXPECT_EQ(PQloadBalanceState(conn.get()), c.state);
    }
}

TEST_F(LoadBalanceTest, DeadTargetReportsBothFailures) {
    // The port is reserved but nothing listens on it, so the connection is refused at once and the
    // test does not wait for a timeout.
    std::string port = unusedPort();
    ASSERT_TRUE(first_.start(targetScenario("127.0.0.2", std::stoi(port))));
    Conn conn = openBalanced(first_);
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    EXPECT_EQ(PQloadBalanceState(conn.get()), LB_TARGET_FAILED);
    // The exact text fixes the order: first the ordinary connection error, then the line that says
    // the address came from a redirect. Without the second, a user would see a host that was never
    // configured.
    EXPECT_EQ(std::string(PQerrorText(conn.get())),
              "could not connect to server: Connection refused\n\tIs the server running on host "
              "\"127.0.0.2\" and accepting\n\tTCP/IP connections on port " + port + "?\n" +
                  "failed to connect to load balance target 127.0.0.2 on port " + port +
                  " - check network/firewall settings\n");
}

// A target name that does not resolve: the resolver's text names the port actually tried
// (0 means 5433), the appended text the port the server gave.
TEST_F(LoadBalanceTest, UnresolvableTarget) {
    const char *host = "no-such-node.invalid";
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // The test makes the same lookup itself, because the resolver's error code and text differ
    // between systems; the expected message is built from the code found here. Some networks
    // answer even for names under .invalid, and then there is nothing to test.
    int rc = getaddrinfo(host, "5433", &hints, &list);
    if (list != nullptr) freeaddrinfo(list);
    if (rc == 0) GTEST_SKIP() << host << " resolves here";
    ASSERT_TRUE(first_.start(targetScenario(host, 0)));
    Conn conn = openBalanced(first_);
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    EXPECT_EQ(PQloadBalanceState(conn.get()), LB_TARGET_FAILED);
    EXPECT_EQ(std::string(PQerrorText(conn.get())),
              std::string("could not translate target \"") + host + ":5433\" to address: " +
                  gai_strerror(rc) + "\nfailed to connect to load balance target " + host +
                  " on port 0 - check network/firewall settings\n");
    // The target is looked up after the first node has answered, so a failure at that point still
    // has a socket to close.
    EXPECT_EQ(PQsocketOf(conn.get()), -1) << "the first node's socket is closed";
}

// A restart after a redirect goes straight to the target; when the target is gone it fails
// like any attempt, with the address's own text only, and the negotiation state stays.
TEST_F(LoadBalanceTest, RestartAfterRedirectToAStoppedTarget) {
    ASSERT_TRUE(second_.start("{}", {"127.0.0.2"}));
    ASSERT_TRUE(first_.start(targetScenario("127.0.0.2", second_.port())));
    Conn conn = openBalanced(first_);
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    // Stopping the target after a successful open leaves its address in the connection, which is
    // what the restart will use.
    second_.stop();
    PQreconnect(conn.get());
    EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
    EXPECT_EQ(std::string(PQerrorText(conn.get())),
              "could not connect to server: Connection refused\n\tIs the server running on host "
              "\"127.0.0.2\" and accepting\n\tTCP/IP connections on port " + second_.portText() + "?\n");
    // The state still says LB_REDIRECTING. LB_TARGET_FAILED and its extra text belong to the
    // negotiation, and a restart does not run one.
    EXPECT_EQ(PQloadBalanceState(conn.get()), LB_REDIRECTING);
    conn.reset();
    first_.stop();
    EXPECT_EQ(first_.records({"load_balance_request"}).size(), 1u);
}

// The first server is resolved in the preferred family only; the target in any.
TEST_F(LoadBalanceTest, TargetMayBeReachedInAnotherFamily) {
    if (!second_.start("{}", {"::1"})) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_TRUE(first_.start(targetScenario("::1", second_.port())));
    // "localhost" may resolve to both families, and family 1 is the number stored for "ipv4", so
    // the first hop goes over IPv4. Applying the same preference to the target would make ::1
    // unreachable.
    Conn conn = openBalanced(first_, "disable", "localhost", 1);
    ASSERT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
    EXPECT_EQ(conn->remoteAddr.address.ss_family, AF_INET6);
    conn.reset();
    second_.stop();
    EXPECT_EQ(second_.records({"startup"}).size(), 1u);
}

// Three nodes on 127.0.0.1, 127.0.0.2 and 127.0.0.3 on one port, each declining, naming
// another node or answering with garbage. Only the node contacted first is asked: a target
// never is, whatever it would answer.
TEST_F(LoadBalanceTest, ThreeNodesDecliningRedirectingOrInvalid) {
    const std::string port = unusedPort();
    const int portNumber = std::stoi(port);
    const std::string nodes[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    auto to = [&](int node) { return targetScenario(nodes[node], portNumber); };
    const std::string decline = "{}";
    // 3f is the hex for '?', the character that ends the expected error text in the row where the
    // first node answers with it.
    const std::string garbage = R"({"faults": {"load_balance_request": [{"raw": "3f"}, "stall"]}})";
    const std::string stopped = "";  // no node listens there
    // The full text for a target that refuses the connection: the ordinary error followed by the
    // redirect line, both naming the target and not the node that was asked.
    auto refused = [&](int node) {
        return "could not connect to server: Connection refused\n\tIs the server running on host \"" +
               nodes[node] + "\" and accepting\n\tTCP/IP connections on port " + port + "?\n" +
               "failed to connect to load balance target " + nodes[node] + " on port " + port +
               " - check network/firewall settings\n";
    };
    // The scenarios are indexed by node, and contacted and landed are indexes into the same list.
    // In the row where two nodes name each other, node 0 sends the client to node 1, whose
    // scenario points back to 0; asking the target as well would send the client round in circles.
    // In the row with a garbage target, the connection becomes ready only because node 2 is not
    // asked.
    struct Case {
        const char *name;
        std::string scenarios[3];
        int contacted;
        int landed;  // the node that gets the start-up packet; -1 for none
        int state;
        std::string text;  // "" when the connection becomes ready
    } cases[] = {
        {"first declines", {decline, to(2), garbage}, 0, 0, LB_DECLINED, ""},
        {"target would redirect again", {to(1), to(2), decline}, 0, 1, LB_REDIRECTING, ""},
        {"two nodes naming each other", {to(1), to(0), garbage}, 0, 1, LB_REDIRECTING, ""},
        {"target would answer with garbage", {to(2), decline, garbage}, 0, 2, LB_REDIRECTING, ""},
        {"third names the first", {garbage, decline, to(0)}, 2, 0, LB_REDIRECTING, ""},
        {"first answers with garbage", {garbage, to(2), decline}, 0, -1, LB_REQUESTED,
         "received invalid response to load balance negotiation: ?\n"},
        {"target stopped", {to(2), decline, stopped}, 0, -1, LB_TARGET_FAILED, refused(2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Pointers, so that a slot can stay null for a node that is meant to be down; the loops
        // that start and stop the servers skip it.
        std::unique_ptr<TestServer> servers[3];
        for (int i = 0; i < 3; ++i) {
            if (c.scenarios[i].empty()) continue;
            servers[i] = std::make_unique<TestServer>();
            // The three servers share one port and differ only by loopback address, so a client
            // that mixed up the hosts would reach a running node and the counts below would reveal
            // it.
            ASSERT_TRUE(servers[i]->start(c.scenarios[i], {nodes[i]}, portNumber));
        }
        Conn conn = openBalancedAt(nodes[c.contacted].c_str(), port);
        if (c.text.empty()) {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
            EXPECT_EQ(remoteText(conn.get()), nodes[c.landed] + ":" + port);
        } else {
            EXPECT_EQ(PQconnectionState(conn.get()), CONN_FAILED);
            EXPECT_EQ(std::string(PQerrorText(conn.get())), c.text);
        }
        EXPECT_EQ(PQloadBalanceState(conn.get()), c.state);
        // Closed before the servers stop, so that their records are complete when counted.
        conn.reset();
        for (int i = 0; i < 3; ++i) {
            if (!servers[i]) continue;
            servers[i]->stop();
            // Exactly one request at the contacted node and none at the others, in the rows that
            // fail as well as in those that succeed.
            EXPECT_EQ(servers[i]->records({"load_balance_request"}).size(), i == c.contacted ? 1u : 0u)
                << nodes[i];
            // A landed value of -1 matches no index, so in the failing rows every running node
            // must have seen no start-up packet.
            EXPECT_EQ(servers[i]->records({"startup"}).size(), i == c.landed ? 1u : 0u) << nodes[i];
        }
    }
}

}  // namespace
