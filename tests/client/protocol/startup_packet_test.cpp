// The start-up packet body, byte for byte: version word, parameter order and conditions, the
// raw protocol_version value and the parameters taken from the environment.
#include "protocol/startup_packet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/conn.h"
#include "connect/options.h"

namespace {

// The rows of the start-up environment table, in their fixed order.
const EnvParameter kEnvironment[] = {
    {"ZEMSH_DATESTYLE", "PGDATESTYLE", "datestyle"},
    {"ZEMSH_TZ", "PGTZ", "timezone"},
    {"ZEMSH_GEQO", "PGGEQO", "geqo"},
    {nullptr, nullptr, nullptr},
};

// The terminators are added as one-character strings because a "\0" literal would be read as a C
// string and append nothing. pair("user", "u") therefore gives the seven bytes u s e r NUL u NUL.
std::string pair(const std::string &name, const std::string &value) {
    return name + std::string(1, '\0') + value + std::string(1, '\0');
}

// Big-endian, so 0x30005 becomes 00 03 00 05. The explicit length keeps the zero bytes, which a
// plain C-string constructor would stop at.
std::string word(uint32_t v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(bytes, 4);
}

// The body is built in this same process, so getpid() here gives the number the builder is
// expected to write.
std::string pidPair() { return pair("client_pid", std::to_string(getpid())); }

const std::string kNul(1, '\0');

class StartupPacket : public ::testing::Test {
protected:
    // Saves and clears the six variables so that settings in the caller's shell cannot add
    // parameters to the expected bodies. saved_ is filled in kVariables order, and TearDown pairs
    // the two by index. A nullopt records a variable that was unset, which differs from one set to
    // an empty string.
    void SetUp() override {
        for (const char *name : kVariables) {
            const char *value = getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        // The two versions differ on purpose: the requested one belongs in the leading word and
        // the other in the protocol_version parameter, so swapping them would fail the byte
        // comparison.
        conn_.requestedProtocolVersion = 0x30005;
        conn_.protocolVersion = 0x30006;
        conn_.userName.reset(strdup("u"));
    }
    void TearDown() override {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) setenv(kVariables[i], saved_[i]->c_str(), 1);
            else unsetenv(kVariables[i]);
        }
    }

    // Builds the body and checks that the two-pass worker agrees with it.
    std::string body() {
        // EXPECT_NE does not leave the function, hence the separate null check before a string is
        // built from the pointer. The returned buffer is malloc-style memory that the caller
        // frees.
        int32_t length = -1;
        char *bytes = pqMakeStartupBody(&conn_, &length, kEnvironment);
        EXPECT_NE(bytes, nullptr);
        if (bytes == nullptr) return {};
        std::string result(bytes, size_t(length));
        free(bytes);

        // A null buffer makes the worker just measure; the second call writes into a buffer of
        // that size. The 'X' filling shows up any byte that was counted but not written.
        uint64_t size = pqLayoutStartupBody(&conn_, nullptr, kEnvironment);
        EXPECT_EQ(size, uint64_t(length));
        std::string laidOut(size, 'X');
        EXPECT_EQ(pqLayoutStartupBody(&conn_, laidOut.data(), kEnvironment), size);
        EXPECT_EQ(laidOut, result);
        return result;
    }

    static constexpr const char *kVariables[] = {"ZEMSH_DATESTYLE", "PGDATESTYLE", "ZEMSH_TZ",
                                                 "PGTZ",            "ZEMSH_GEQO",  "PGGEQO"};
    std::vector<std::optional<std::string>> saved_;
    PGconn conn_{};
};

TEST_F(StartupPacket, MinimalBodyIsExact) {
    // Literals with embedded zeros need explicit lengths. The five-byte one is the raw version
    // value 00 03 00 06 plus the NUL that ends the value; the last kNul closes the parameter list.
    const std::string expected = std::string("\x00\x03\x00\x05", 4) + "protocol_version" + kNul +
                                 std::string("\x00\x03\x00\x06\x00", 5) + "user" + kNul + "u" + kNul +
                                 pidPair() + kNul;
    EXPECT_EQ(body(), expected);
}

TEST_F(StartupPacket, RequestedVersionOutsideRangeIsSentAsDefault) {
    // Versions 0x30004 to 0x30006 go out unchanged and the others become 0x30005. The rows test
    // both edges (0x30003 and 0x30007), an unset zero and another major version, 0x40004.
    struct Case {
        uint32_t requested;
        uint32_t sent;
    } cases[] = {{0x30003, 0x30005}, {0x30004, 0x30004}, {0x30005, 0x30005},
                 {0x30006, 0x30006}, {0x30007, 0x30005}, {0, 0x30005}, {0x40004, 0x30005}};
    for (const Case &c : cases) {
        conn_.requestedProtocolVersion = c.requested;
        EXPECT_EQ(body().substr(0, 4), word(c.sent)) << std::hex << "requested 0x" << c.requested;
    }
}

TEST_F(StartupPacket, AllParametersInFixedOrder) {
    conn_.passwordMissing = true;
    conn_.databaseName.reset(strdup("db"));
    conn_.serverOptions.reset(strdup("-c x=1"));
    conn_.clientLabel.reset(strdup("label"));
    conn_.clientType.reset(strdup("Python Client"));
    conn_.clientVersion.reset(strdup("8.1.0.0"));
    conn_.clientOs.reset(strdup("Linux 6 x86_64"));
    conn_.clientOsUser.reset(strdup("osuser"));
    // Set in an order unlike the table's, and through a mix of primary and fallback names. The
    // expected body still has datestyle, timezone, geqo.
    setenv("PGGEQO", "on", 1);
    setenv("ZEMSH_DATESTYLE", "ISO", 1);
    setenv("PGTZ", "UTC", 1);
    const std::string expected =
        word(0x30005) + "protocol_version" + kNul + word(0x30006) + kNul + pair("user", "u") +
        pair("nopassword", "Y") + pair("database", "db") + pair("options", "-c x=1") +
        pair("client_label", "label") + pair("client_type", "Python Client") +
        pair("client_version", "8.1.0.0") + pair("client_os", "Linux 6 x86_64") +
        pair("client_os_user_name", "osuser") + pidPair() + pair("datestyle", "ISO") +
        pair("timezone", "UTC") + pair("geqo", "on") + kNul;
    EXPECT_EQ(body(), expected);
}

TEST_F(StartupPacket, EmptyAndUnsetFieldsAreOmitted) {
    // A zero version drops the protocol_version parameter, while the leading word is still sent
    // from requestedProtocolVersion. Empty strings are treated like unset fields here, unlike
    // empty environment values, which are sent.
    conn_.protocolVersion = 0;
    conn_.userName.reset(strdup(""));
    conn_.databaseName.reset(strdup(""));
    conn_.clientLabel.reset(strdup(""));
    conn_.passwordMissing = true;
    EXPECT_EQ(body(), word(0x30005) + pair("nopassword", "Y") + pidPair() + kNul);
}

TEST_F(StartupPacket, EnvironmentParameters) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> variables;
        std::string parameters;
    } cases[] = {
        {"fallback not read when primary is set, even to DEFAULT",
         {{"ZEMSH_TZ", "DEFAULT"}, {"PGTZ", "UTC"}}, ""},
        {"fallback used when primary unset", {{"PGTZ", "UTC"}}, pair("timezone", "UTC")},
        {"primary wins over fallback", {{"ZEMSH_TZ", "CET"}, {"PGTZ", "UTC"}}, pair("timezone", "CET")},
        {"empty value is sent", {{"ZEMSH_DATESTYLE", ""}}, pair("datestyle", "")},
        {"default in mixed case is not sent", {{"PGGEQO", "DeFaUlT"}, {"PGDATESTYLE", "default"}}, ""},
        {"near-default value is sent", {{"PGGEQO", "defaults"}}, pair("geqo", "defaults")},
        {"table order regardless of which is set",
         {{"PGGEQO", "off"}, {"ZEMSH_DATESTYLE", "SQL"}},
         pair("datestyle", "SQL") + pair("geqo", "off")},
    };
    const std::string head = word(0x30005) + "protocol_version" + kNul + word(0x30006) + kNul +
                             pair("user", "u") + pidPair();
    for (const Case &c : cases) {
        // Settings from the previous row would otherwise remain: the second row needs ZEMSH_TZ
        // unset, and the first has just set it to DEFAULT.
        for (const char *name : kVariables) unsetenv(name);
        for (const auto &[name, value] : c.variables) setenv(name, value, 1);
        EXPECT_EQ(body(), head + c.parameters + kNul) << c.name;
    }
}

}  // namespace
