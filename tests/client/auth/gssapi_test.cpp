// GSSAPI steps of the authentication exchange against a real KDC in a temporary realm: the
// test plays the server over a socket pair with gss_accept_sec_context and the service
// keytab, and checks the exact 'p' messages, the target name, the flags the server sees and
// the failure texts.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/auth.h"
#include "client/protocol/connected_pair.h"
#include "support/kdc_fixture.h"

namespace {

std::string nameText(gss_name_t name, gss_OID *type = nullptr) {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (gss_display_name(&minor, name, &text, type) != GSS_S_COMPLETE) return "<no name>";
    std::string result(static_cast<const char *>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return result;
}

// The server's side of one context, on the peer end of the socket pair.
class GssServer {
public:
    ~GssServer() {
        OM_uint32 minor = 0;
        if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        if (client_ != GSS_C_NO_NAME) gss_release_name(&minor, &client_);
        if (delegated_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &delegated_);
    }

    // Reads one 'p' message and accepts its token; returns the reply token.
    std::string acceptFrom(int peer, OM_uint32 *major) {
        std::string header = readExactly(peer, 5);
        if (header.size() != 5 || header[0] != 'p') {
            *major = GSS_S_FAILURE;
            return "";
        }
        uint32_t length = (uint32_t(uint8_t(header[1])) << 24) | (uint32_t(uint8_t(header[2])) << 16) |
                          (uint32_t(uint8_t(header[3])) << 8) | uint32_t(uint8_t(header[4]));
        token_ = readExactly(peer, length - 4);
        gss_buffer_desc input{token_.size(), token_.data()};
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        *major = gss_accept_sec_context(&minor, &context_, GSS_C_NO_CREDENTIAL, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                        &client_, nullptr, &output, &flags_, nullptr, &delegated_);
        std::string reply(static_cast<const char *>(output.value), output.length);
        gss_release_buffer(&minor, &output);
        return reply;
    }

    std::string client() const { return client_ != GSS_C_NO_NAME ? nameText(client_) : "<none>"; }
    std::string target() const {
        OM_uint32 minor = 0;
        gss_name_t target = GSS_C_NO_NAME;
        if (gss_inquire_context(&minor, context_, nullptr, &target, nullptr, nullptr, nullptr, nullptr, nullptr) !=
            GSS_S_COMPLETE)
            return "<none>";
        std::string text = nameText(target);
        gss_release_name(&minor, &target);
        return text;
    }
    OM_uint32 flags() const { return flags_; }
    const std::string &lastToken() const { return token_; }

private:
    static std::string readExactly(int fd, size_t count) {
        std::string bytes(count, '\0');
        size_t done = 0;
        while (done < count) {
            ssize_t n = read(fd, bytes.data() + done, count - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        bytes.resize(done);
        return bytes;
    }

    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
    gss_name_t client_ = GSS_C_NO_NAME;
    gss_cred_id_t delegated_ = GSS_C_NO_CREDENTIAL;
    OM_uint32 flags_ = 0;
    std::string token_;
};

class GssExchange : public KdcTest {
protected:
    void SetUp() override {
        KdcTest::SetUp();
        if (HasFatalFailure())
            return;
        setTarget("zembra", "localhost");
        textBufferFormat(&pair_.conn->errorText, "earlier text\n");
    }

    void setTarget(const char *service, const char *host) {
        pair_.conn->kerberosServiceName.reset();
        pair_.conn->kerberosHostName.reset();
        pair_.conn->kerberosServiceName.reset(strdup(service));
        pair_.conn->kerberosHostName.reset(strdup(host));
    }

    int answer(int code) {
        return fe_sendauth(code, pair_.conn, pair_.conn->hostName.get(), pair_.conn->password.get(), &pair_.conn->errorText);
    }

    // Stores a server token as the state machine does for a continue request.
    void deliver(const std::string &token) {
        free(pair_.conn->gssInput.value);
        pair_.conn->gssInput.value = malloc(token.size());
        memcpy(pair_.conn->gssInput.value, token.data(), token.size());
        pair_.conn->gssInput.length = token.size();
    }

    // The complete exchange: start, the server's reply, the final step (fatal failures when a
    // step fails).
    void login(GssServer *server) {
        ASSERT_EQ(answer(AUTH_CODE_GSS), 0) << pair_.error();
        OM_uint32 major = 0;
        std::string reply = server->acceptFrom(pair_.peer, &major);
        ASSERT_EQ(major, GSS_S_COMPLETE);
        ASSERT_FALSE(reply.empty()) << "mutual authentication needs a reply token";
        deliver(reply);
        ASSERT_EQ(answer(AUTH_CODE_GSS_CONTINUE), 0) << pair_.error();
    }

    ConnectedPair pair_;
};

TEST_F(GssExchange, LoginWithTicketAndExactTokenMessages) {
    ASSERT_EQ(answer(AUTH_CODE_GSS), 0) << pair_.error();
    // The target is still held while the context is incomplete.
    EXPECT_NE(pair_.conn->gssTargetName, GSS_C_NO_NAME);
    GssServer server;
    OM_uint32 major = 0;
    std::string reply = server.acceptFrom(pair_.peer, &major);
    ASSERT_EQ(major, GSS_S_COMPLETE);
    EXPECT_EQ(server.client(), kdc_->userPrincipal());
    EXPECT_EQ(server.target(), "zembra/localhost@" + kdc_->value("KRB5_REALM"));
    EXPECT_TRUE(server.flags() & GSS_C_MUTUAL_FLAG);
    EXPECT_TRUE(server.flags() & GSS_C_DELEG_FLAG);

    deliver(reply);
    ASSERT_EQ(answer(AUTH_CODE_GSS_CONTINUE), 0) << pair_.error();
    // The last step produces no token: nothing is sent. The input is consumed and the
    // target name released; the context stays with the connection.
    EXPECT_EQ(pair_.peerReadAvailable(), "");
    EXPECT_EQ(pair_.conn->gssInput.length, 0u);
    EXPECT_EQ(pair_.conn->gssInput.value, nullptr);
    EXPECT_EQ(pair_.conn->gssTargetName, GSS_C_NO_NAME);
    EXPECT_NE(pair_.conn->gssContext, GSS_C_NO_CONTEXT);
}

TEST_F(GssExchange, TokenTravelsAsOnePMessageWithoutTerminator) {
    ASSERT_EQ(answer(AUTH_CODE_GSS), 0) << pair_.error();
    std::string bytes = pair_.peerReadAvailable();
    ASSERT_GT(bytes.size(), 5u);
    EXPECT_EQ(bytes[0], 'p');
    uint32_t length = (uint32_t(uint8_t(bytes[1])) << 24) | (uint32_t(uint8_t(bytes[2])) << 16) |
                      (uint32_t(uint8_t(bytes[3])) << 8) | uint32_t(uint8_t(bytes[4]));
    EXPECT_EQ(length, bytes.size() - 1) << "one message, length counting itself and the token";
    // A Kerberos GSSAPI initial token is a DER application tag ending in the AP-REQ, not a
    // NUL-terminated text.
    EXPECT_EQ(uint8_t(bytes[5]), 0x60);
}

TEST_F(GssExchange, SecondStartRequestRefused) {
    GssServer server;
    login(&server);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(answer(AUTH_CODE_GSS), -1);
    EXPECT_EQ(pair_.error(), "duplicate GSS authentication request\n");
    EXPECT_EQ(pair_.peerReadAvailable(), "");
}

TEST_F(GssExchange, EmptyKerberosHostNameTargetsTheBareService) {
    setTarget("zembra", "");
    ASSERT_EQ(answer(AUTH_CODE_GSS), 0) << pair_.error();
    gss_OID type = GSS_C_NO_OID;
    EXPECT_EQ(nameText(pair_.conn->gssTargetName, &type), "zembra@");
    ASSERT_NE(type, GSS_C_NO_OID);
    EXPECT_EQ(type->length, GSS_C_NT_HOSTBASED_SERVICE->length);
    EXPECT_EQ(memcmp(type->elements, GSS_C_NT_HOSTBASED_SERVICE->elements, type->length), 0);

    // The library resolves an empty host part to this host; the realm has that service too.
    GssServer server;
    OM_uint32 major = 0;
    std::string reply = server.acceptFrom(pair_.peer, &major);
    ASSERT_EQ(major, GSS_S_COMPLETE);
    EXPECT_EQ(server.target(), "zembra/" + localHostName() + "@" + kdc_->value("KRB5_REALM"));
    deliver(reply);
    EXPECT_EQ(answer(AUTH_CODE_GSS_CONTINUE), 0) << pair_.error();
}

TEST_F(GssExchange, LongKerberosHostNameCutTo1025Characters) {
    // The target text holds at most 1025 characters of the host; the library's failure for
    // the unknown service names the principal it looked for, showing where the host ended.
    const std::string kept = std::string(1000, 'h') + std::string(25, 'k');
    setTarget("zembra", (kept + "dropped").c_str());
    EXPECT_EQ(answer(AUTH_CODE_GSS), -1);
    const std::string principal = "zembra/" + kept + "@" + kdc_->value("KRB5_REALM");
    EXPECT_NE(pair_.error().find("Server " + principal + " not found"), std::string::npos) << pair_.error();
    EXPECT_EQ(pair_.error().find("dropped"), std::string::npos) << pair_.error();
    EXPECT_EQ(pair_.peerReadAvailable(), "");
}

TEST_F(GssExchange, ContinueWithoutStartFailsWithItsStatusTexts) {
    // A continue request before any start has no target: the step fails cleanly, sends
    // nothing and leaves no context behind.
    deliver("token");
    EXPECT_EQ(answer(AUTH_CODE_GSS_CONTINUE), -1);
    EXPECT_EQ(pair_.error().rfind("GSSAPI continuation error: ", 0), 0u) << pair_.error();
    EXPECT_EQ(pair_.peerReadAvailable(), "");
    EXPECT_EQ(pair_.conn->gssContext, GSS_C_NO_CONTEXT);
}

// Every line of a GSSAPI failure text is "<prefix>: <status text>"; at least one for the
// major status and one for the minor status.
void expectStatusLines(const std::string &text, const std::string &prefix, const std::string &majorLine,
                       const std::string &mentioned) {
    EXPECT_EQ(text.rfind(prefix + ": " + majorLine + "\n", 0), 0u) << text;
    size_t lines = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated line in: " << text;
        EXPECT_EQ(text.compare(start, prefix.size() + 2, prefix + ": "), 0) << text;
        ++lines;
        start = end + 1;
    }
    EXPECT_GE(lines, 2u) << text;
    EXPECT_NE(text.find(mentioned), std::string::npos) << text;
}

TEST_F(GssExchange, FailuresReportMajorThenMinorStatus) {
    const std::string realm = kdc_->value("KRB5_REALM");
    const std::string unspecified = "Unspecified GSS failure.  Minor code may provide more information";
    struct Case {
        const char *name;
        bool withTicket;
        const char *host;
        std::string majorLine;
        std::string mentioned;
    } cases[] = {
        {"no credentials", false, "localhost",
         "No credentials were supplied, or the credentials were unavailable or inaccessible",
         "No Kerberos credentials available"},
        {"unknown service host", true, "nosuchhost", unspecified,
         "Server zembra/nosuchhost@" + realm + " not found"},
    };
    for (const Case &c : cases) {
        if (!c.withTicket) kdc_->kdestroy();
        ConnectedPair pair;
        pair.conn->kerberosServiceName.reset(strdup("zembra"));
        pair.conn->kerberosHostName.reset(strdup(c.host));
        int result = fe_sendauth(AUTH_CODE_GSS, pair.conn, nullptr, nullptr, &pair.conn->errorText);
        EXPECT_EQ(result, -1) << c.name;
        expectStatusLines(pair.error(), "GSSAPI continuation error", c.majorLine, c.mentioned);
        EXPECT_EQ(pair.peerReadAvailable(), "") << c.name;
        EXPECT_EQ(pair.conn->gssContext, GSS_C_NO_CONTEXT) << c.name;
        EXPECT_EQ(pair.conn->gssTargetName, GSS_C_NO_NAME) << c.name;
        if (!c.withTicket) {
            ASSERT_TRUE(kdc_->kinit());
        }
    }
}

TEST_F(GssExchange, CorruptServerTokenEndsTheContext) {
    ASSERT_EQ(answer(AUTH_CODE_GSS), 0) << pair_.error();
    pair_.peerReadAvailable();
    deliver(std::string("\x60\x03garbage", 9));
    EXPECT_EQ(answer(AUTH_CODE_GSS_CONTINUE), -1);
    EXPECT_EQ(pair_.error().rfind("GSSAPI continuation error: ", 0), 0u) << pair_.error();
    EXPECT_EQ(pair_.conn->gssContext, GSS_C_NO_CONTEXT);
    EXPECT_EQ(pair_.conn->gssTargetName, GSS_C_NO_NAME);
    EXPECT_EQ(pair_.conn->gssInput.length, 0u);
}

TEST_F(GssExchange, ServerGoneWhileSendingTokenFails) {
    close(pair_.peer);
    pair_.peer = -1;
    EXPECT_EQ(answer(AUTH_CODE_GSS), -1);
    EXPECT_NE(pair_.error(), "earlier text\n") << "the send failure has its own text";
}

}  // namespace
