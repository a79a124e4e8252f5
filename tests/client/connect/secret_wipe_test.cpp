// Password copies never outlive their use: the connection's copy, the option-parsing copies,
// the password message in the output buffer and the lines read from the password and service
// files are wiped before their memory goes back. This test binary is linked with free and
// realloc wrapped (see CMakeLists.txt): while a test watches, every block the library frees,
// or that realloc moves away from, is searched for the password before it is released, which
// reads only memory that is still allocated and so stays sound under the address sanitizer.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/conn.h"
#include "connect/connection.h"
#include "protocol/message_buffer.h"
#include "support/api_handles.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_DEFINED(pointer, size) ((void)(pointer), (void)(size))
#endif

extern "C" {
void __real_free(void *pointer);
void *__real_realloc(void *pointer, size_t size);
}

namespace {

// The password used throughout; no other text of a test contains it.
constexpr char kSecret[] = "Wipe-Me-7f3c1e9a";

bool watching = false;
int blocksWithSecret = 0;

bool holdsSecret(void *pointer) {
    if (pointer == nullptr) return false;
    size_t size = malloc_usable_size(pointer);
    // The block's unwritten bytes are searched too: under memcheck they count as defined here
    // (a no-op elsewhere), since reading them is the point of the search.
    VALGRIND_MAKE_MEM_DEFINED(pointer, size);
    return memmem(pointer, size, kSecret, sizeof kSecret - 1) != nullptr;
}

}  // namespace

extern "C" void __wrap_free(void *pointer) {
    if (watching && holdsSecret(pointer)) ++blocksWithSecret;
    __real_free(pointer);
}

extern "C" void *__wrap_realloc(void *pointer, size_t size) {
    bool held = watching && holdsSecret(pointer);
    void *moved = __real_realloc(pointer, size);
    if (held && moved != nullptr && moved != pointer) ++blocksWithSecret;
    return moved;
}

namespace {

using zembra_test::Conn;
using zembra_test::Result;
using zembra_test::TestServer;

// Counts the blocks released with the password in them while body runs.
template <typename Body>
int secretsLeftBehind(Body body) {
    blocksWithSecret = 0;
    watching = true;
    body();
    watching = false;
    return blocksWithSecret;
}

class SecretWipeTest : public zembra_test::CleanClientTest {
  protected:
    void SetUp() override {
        // Clear-text authentication: the password itself goes into the output buffer.
        ASSERT_TRUE(server_.start(std::string(R"({"auth": {"method": "password", "password": ")") +
                                  kSecret + R"("}, "statements": [{"match": "select 1", "rows": [[1]]}]})"));
    }
    // Connects with open, runs a query, disconnects; CONN_READY expected.
    template <typename Open>
    void session(Open open) {
        PGconn *conn = open();
        EXPECT_EQ(PQconnectionState(conn), CONN_READY);
        PQfreeResult(PQexec(conn, "select 1"));
        PQdisconnect(conn);
    }
    TestServer server_;
};

TEST_F(SecretWipeTest, TheWatchSeesABlockFreedWithThePassword) {
    EXPECT_EQ(secretsLeftBehind([] { free(strdup(kSecret)); }), 1);
}

TEST_F(SecretWipeTest, PasswordFromTheConnectionString) {
    const std::string conninfo = server_.hostAndPort() + " sslmode=disable password=" + kSecret;
    EXPECT_EQ(secretsLeftBehind([&] { session([&] { return PQopen(conninfo.c_str()); }); }), 0);
    const std::string quoted = server_.hostAndPort() + " sslmode=disable password='" + kSecret + "'";
    EXPECT_EQ(secretsLeftBehind([&] { session([&] { return PQopen(quoted.c_str()); }); }), 0);
}

TEST_F(SecretWipeTest, PasswordGivenAsAParameter) {
    const std::string port = server_.portText();
    EXPECT_EQ(secretsLeftBehind([&] {
                  session([&] {
                      return PQopenFromParams("127.0.0.1", port.c_str(), nullptr, nullptr, nullptr,
                                              nullptr, kSecret, nullptr, nullptr);
                  });
              }),
              0);
}

TEST_F(SecretWipeTest, PasswordFromTheEnvironment) {
    setenv("PGPASSWORD", kSecret, 1);
    const std::string conninfo = server_.hostAndPort() + " sslmode=disable";
    EXPECT_EQ(secretsLeftBehind([&] {
                  session([&] { return PQopen(conninfo.c_str()); });
                  PQfreeOptions(PQconnectionDefaults());
              }),
              0);
    unsetenv("PGPASSWORD");
}

TEST_F(SecretWipeTest, PasswordFromThePasswordAndServiceFiles) {
    std::string pgpass = home_->write(".pgpass", std::string("*:*:*:*:") + kSecret + "\n");
    ASSERT_EQ(chmod(pgpass.c_str(), 0600), 0);
    const std::string conninfo = server_.hostAndPort() + " sslmode=disable";
    EXPECT_EQ(secretsLeftBehind([&] { session([&] { return PQopen(conninfo.c_str()); }); }), 0);
    unlink(pgpass.c_str());

    home_->write("zb_service.conf", std::string("[wiped]\npassword=") + kSecret + "\n");
    const std::string service = conninfo + " service=wiped";
    EXPECT_EQ(secretsLeftBehind([&] { session([&] { return PQopen(service.c_str()); }); }), 0);
}

}  // namespace

namespace {

// A password message still waiting in the output buffer (a non-blocking send the server has
// not taken yet) when more output makes the buffer grow: the block it leaves is wiped.
TEST(SecretWipeBuffer, GrowingTheOutputBufferLeavesNoCopyBehind) {
    PGconn *conn = pqNewConnection();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(secretsLeftBehind([&] {
                  ASSERT_EQ(pqBeginMessage('p', conn), 0);
                  ASSERT_EQ(pqPutString(kSecret, conn), 0);
                  pqEndMessage(conn);
                  ASSERT_EQ(pqReserveSendSpace(conn->sendCapacity * 4, conn), 0);
              }),
              0);
    PQdisconnect(conn);
}

}  // namespace
