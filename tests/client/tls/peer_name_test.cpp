// The verify-full name check: wildcard rules, subjectAltName DNS and IP entries against the
// common name, the mismatch texts with their counts, the trace lines, and the check inside a
// real handshake over IPv4 and IPv6 loopback.
#include <openssl/x509v3.h>

#include <cstdio>

#include "tls_test_support.h"

using namespace tlstest;

namespace {

// The function under test handles wildcards only: db.sales.test against itself is false here,
// since equal names are matched in checkCertificateName. The star must be the whole first label
// and stand for one non-empty label.
TEST(HostMatchesWildcard, StarStandsForExactlyOneLabel) {
    struct Case {
        const char *name;
        // At least two non-empty labels must follow the star: *.s.t is the shortest pattern that
        // matches, while *.com, *.com. and *..com do not.
        const char *pattern;
        const char *host;
        bool matches;
    } cases[] = {
        {"one_label", "*.sales.test", "db.sales.test", true},
        {"one_character_label", "*.sales.test", "x.sales.test", true},
        {"case_is_ignored", "*.Sales.TEST", "DB.sales.test", true},
        {"two_labels", "*.sales.test", "a.db.sales.test", false},
        {"bare_domain", "*.sales.test", "sales.test", false},
        {"empty_label", "*.sales.test", ".sales.test", false},
        {"other_domain", "*.sales.test", "db.sales.tes", false},
        {"suffix_only_shares_letters", "*.sales.test", "db.xsales.test", false},
        {"no_star", "db.sales.test", "db.sales.test", false},
        {"star_inside", "d*.sales.test", "db.sales.test", false},
        {"star_without_dot", "*sales.test", "dbsales.test", false},
        {"too_short", "*.", "a.", false},
        {"shortest", "*.s.t", "a.s.t", true},
        {"one_label_after_star", "*.com", "bank.com", false},
        {"one_label_and_root_dot", "*.com.", "bank.com.", false},
        {"empty_label_after_star", "*..com", "bank..com", false},
        {"ipv4_host", "*.0.0.1", "10.0.0.1", false},
        {"ipv4_loopback", "*.0.0.1", "127.0.0.1", false},
        {"ipv6_host", "*.1.1.2", "::1.1.1.2", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hostMatchesWildcard(c.pattern, c.host), c.matches) << c.name;
}

// The verdict is 1 for a match, 0 for a readable name that differs and -1 for an entry that cannot
// be used. Only the last leaves an error text; a plain mismatch is reported later by the caller,
// which knows all the names.
TEST(CheckCertificateName, CopiesTheNameAndRefusesUnusableEntries) {
    PGconn *conn = pqNewConnection();
    conn->hostNameCopy.reset(strdup("DB.Sales.Test"));
    struct Case {
        const char *name;
        // A std::string, because one entry holds a NUL. Its length is given explicitly, 13 + 1 + 5
        // = 19 bytes; without it the string would end at the NUL and become a matching
        // db.sales.test.
        std::string bytes;
        int verdict;
        // The name as spelled in the certificate, not in the host's case; nullptr where no copy
        // may be handed out.
        const char *copy;
        const char *text;
    } cases[] = {
        {"exact_ignoring_case", "db.sales.test", 1, "db.sales.test", ""},
        {"wildcard", "*.sales.test", 1, "*.sales.test", ""},
        {"other_name", "db.sales.example", 0, "db.sales.example", ""},
        {"embedded_null", std::string("db.sales.test\0.evil", 19), -1, nullptr,
         "SSL certificate's name contains embedded null\n"},
    };
    for (const Case &c : cases) {
        // The connection is shared by the rows, so each starts with an empty error text.
        textBufferReset(&conn->errorText);
        ASN1_STRING *entry = ASN1_IA5STRING_new();
        ASN1_STRING_set(entry, c.bytes.data(), static_cast<int>(c.bytes.size()));
        // A non-null start value shows that the function itself sets the pointer to null on
        // failure. If it left the pointer alone, the comparison below would fail.
        char *copy = reinterpret_cast<char *>(1);
        EXPECT_EQ(checkCertificateName(conn, entry, &copy), c.verdict) << c.name;
        if (c.copy == nullptr)
            EXPECT_EQ(copy, nullptr) << c.name;
        else
            EXPECT_STREQ(copy, c.copy) << c.name;
        EXPECT_STREQ(conn->errorText.text, c.text) << c.name;
        // The copy belongs to the caller and is released with free, which accepts the null of a
        // refused entry.
        free(copy);
        ASN1_STRING_free(entry);
    }
    char *copy = reinterpret_cast<char *>(1);
    EXPECT_EQ(checkCertificateName(conn, nullptr, &copy), -1);
    EXPECT_EQ(copy, nullptr);
    // The text was not reset after the last row, so this comparison also requires the new message
    // to replace the embedded-null one instead of following it.
    EXPECT_STREQ(conn->errorText.text, "SSL certificate's name entry is missing\n");
    pqFreeConnection(conn);
}

// The tests share one authority, made once for the suite, and each issues its own certificates
// under names no other test uses. check() runs the name comparison on a bare connection object,
// without socket or handshake.
class PeerNameTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki;
        pki_->makeCa("ca", "Zembra Test CA");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // Runs the check for a certificate with these names against host, in the given mode.
    static bool check(const std::string &certName, const char *host, std::string *text,
                      const char *mode = "verify-full", std::string *trace = nullptr) {
        PGconn *conn = pqNewConnection();
        conn->sslMode.reset(strdup(mode));
        // With a null host the field stays unset, which differs from the empty string in the
        // table; both must end in the text asking for a host name.
        if (host != nullptr) conn->hostNameCopy.reset(strdup(host));
        conn->peerCertificate = loadCertificate(pki_->crt(certName));
        char *traced = nullptr;
        size_t tracedLength = 0;
        if (trace != nullptr) conn->traceStream = open_memstream(&traced, &tracedLength);
        // The function reports success as 0, turned into true here.
        bool verdict = verify_peer_name_matches_certificate(conn) == 0;
        *text = conn->errorText.text;
        if (trace != nullptr) {
            // The buffer and length of open_memstream are only up to date after a flush or close,
            // so the stream is closed before they are read. The buffer then remains ours to free.
            fclose(conn->traceStream);
            conn->traceStream = nullptr;
            *trace = std::string(traced, tracedLength);
            free(traced);
        }
        X509_free(conn->peerCertificate);
        // The certificate is released here, so the pointer is cleared before pqFreeConnection sees
        // the connection.
        conn->peerCertificate = nullptr;
        pqFreeConnection(conn);
        return verdict;
    }

    static TestPki *pki_;
};

TestPki *PeerNameTest::pki_ = nullptr;

struct NameCase {
    const char *name;
    const char *subject;
    // In the syntax of OpenSSL's subjectAltName option. When empty, the common name decides. An
    // email entry does not change that, but a single DNS or IP entry shuts the common name out,
    // even if it would have matched.
    const char *altNames;
    const char *host;
    bool passes;
    // A mismatch quotes the first DNS or IP name and counts the others: a.test, b.test and c.test
    // give "a.test" (and 2 other name), with the word in the singular whatever the count. Names
    // skipped because of their kind are counted too. IPv6 entries are written without the ::
    // abbreviation.
    const char *text;  // errorText afterwards
};

const NameCase nameCases[] = {
    {"wildcard_one_label", "/CN=ignored", "DNS:*.sales.test", "db.sales.test", true, ""},
    {"wildcard_two_labels", "/CN=ignored", "DNS:*.sales.test", "a.db.sales.test", false,
     "server certificate for \"*.sales.test\" does not match host name \"a.db.sales.test\"\n"},
    {"wildcard_bare_domain", "/CN=ignored", "DNS:*.sales.test", "sales.test", false,
     "server certificate for \"*.sales.test\" does not match host name \"sales.test\"\n"},
    {"case_ignored", "/CN=ignored", "DNS:db.sales.test", "DB.Sales.Test", true, ""},
    {"alt_names_override_common_name", "/CN=db.sales.test", "DNS:other.test", "db.sales.test",
     false, "server certificate for \"other.test\" does not match host name \"db.sales.test\"\n"},
    {"second_dns_name_matches", "/CN=x", "DNS:a.test,DNS:db.sales.test", "db.sales.test", true, ""},
    {"three_dns_names_none_match", "/CN=x.test", "DNS:a.test,DNS:b.test,DNS:c.test", "x.test",
     false, "server certificate for \"a.test\" (and 2 other name) does not match host name "
            "\"x.test\"\n"},
    {"common_name_only", "/O=Zembra/CN=db.sales.test", "", "db.sales.test", true, ""},
    {"common_name_only_mismatch", "/CN=db.sales.test", "", "dw.sales.test", false,
     "server certificate for \"db.sales.test\" does not match host name \"dw.sales.test\"\n"},
    {"common_name_wildcard", "/CN=*.sales.test", "", "db.sales.test", true, ""},
    {"common_name_wildcard_for_ipv4", "/CN=*.0.0.1", "", "10.0.0.1", false,
     "server certificate for \"*.0.0.1\" does not match host name \"10.0.0.1\"\n"},
    {"wildcard_over_top_level_domain", "/CN=x", "DNS:*.com", "bank.com", false,
     "server certificate for \"*.com\" does not match host name \"bank.com\"\n"},
    {"other_entry_kinds_not_counted", "/CN=db.sales.test", "email:dba@sales.test",
     "db.sales.test", true, ""},
    {"no_names_at_all", "/O=Zembra", "", "db.sales.test", false,
     "could not get server's host name from server certificate\n"},
    {"ipv4_entry_matches", "/CN=x", "DNS:db.sales.test,IP:10.1.2.3", "10.1.2.3", true, ""},
    {"ipv4_dns_entries_skipped", "/CN=10.1.2.3", "DNS:10.1.2.3", "10.1.2.3", false,
     "server certificate for \"10.1.2.3\" does not match host name \"10.1.2.3\"\n"},
    {"ipv4_entry_differs", "/CN=x", "IP:10.1.2.4,DNS:a.test", "10.1.2.3", false,
     "server certificate for \"10.1.2.4\" (and 1 other name) does not match host name "
     "\"10.1.2.3\"\n"},
    {"ipv4_entry_not_for_dns_host", "/CN=x", "IP:10.1.2.3", "db.sales.test", false,
     "server certificate for \"10.1.2.3\" does not match host name \"db.sales.test\"\n"},
    {"ipv4_common_name", "/CN=10.1.2.3", "", "10.1.2.3", true, ""},
    {"ipv6_entry_matches", "/CN=x", "IP:10.1.2.3,IP:fd00::1:2", "fd00:0::1:2", true, ""},
    {"ipv6_entry_differs", "/CN=x", "IP:fd00::1:3", "fd00::1:2", false,
     "server certificate for \"fd00:0:0:0:0:0:1:3\" does not match host name \"fd00::1:2\"\n"},
    {"ipv6_host_against_ipv4_entry", "/CN=x", "IP:10.1.2.3", "::ffff:10.1.2.3", false,
     "server certificate for \"10.1.2.3\" does not match host name \"::ffff:10.1.2.3\"\n"},
    {"no_host_name", "/CN=db.sales.test", "", "", false,
     "host name must be specified for a verified SSL connection\n"},
};

TEST_F(PeerNameTest, VerifyFullComparesTheRightNames) {
    int serial = 0;
    for (const NameCase &c : nameCases) {
        SCOPED_TRACE(c.name);
        // A running number gives each row its own certificate files: case0, case1 and so on.
        std::string cert = "case" + std::to_string(serial++);
        pki_->issue(cert, "ca", c.subject, c.altNames);
        std::string text;
        EXPECT_EQ(check(cert, c.host, &text), c.passes);
        EXPECT_EQ(text, c.text);
    }
}

// An IP address entry of a length no address has fails the check, and says so.
TEST(VerifyPeerName, MalformedIpEntryFailsWithItsText) {
    X509 *certificate = X509_new();
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME *entry = GENERAL_NAME_new();
    ASN1_OCTET_STRING *address = ASN1_OCTET_STRING_new();
    // An IPv4 entry has 4 bytes and an IPv6 entry 16. The first four bytes equal the host set
    // below, so a comparison that ignored the length would wrongly match.
    const unsigned char fiveBytes[] = {10, 1, 2, 3, 4};
    ASSERT_EQ(ASN1_OCTET_STRING_set(address, fiveBytes, sizeof fiveBytes), 1);
    // Ownership moves step by step: entry takes address, and the push below gives entry to names.
    // Freeing names later releases all three.
    GENERAL_NAME_set0_value(entry, GEN_IPADD, address);
    ASSERT_GT(sk_GENERAL_NAME_push(names, entry), 0);
    ASSERT_EQ(X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT),
              1);
    // The certificate holds its own encoded form of the extension, so the list is no longer
    // needed.
    GENERAL_NAMES_free(names);

    PGconn *conn = pqNewConnection();
    conn->sslMode.reset(strdup("verify-full"));
    conn->hostNameCopy.reset(strdup("10.1.2.3"));
    conn->peerCertificate = certificate;
    EXPECT_EQ(verify_peer_name_matches_certificate(conn), -1);
    EXPECT_STREQ(conn->errorText.text, "SSL certificate's IP address entry is malformed\n");
    X509_free(conn->peerCertificate);
    conn->peerCertificate = nullptr;
    pqFreeConnection(conn);
}

TEST_F(PeerNameTest, OnlyVerifyFullChecksTheName) {
    pki_->issue("mismatch", "ca", "/CN=db.sales.test", "DNS:other.test");
    // Mode names are compared with regard to case: "Verify-Full" is not "verify-full" and leaves
    // the mismatching name unchecked.
    for (const char *mode : {"require", "verify-ca", "prefer", "Verify-Full"}) {
        std::string text;
        EXPECT_TRUE(check("mismatch", "db.sales.test", &text, mode)) << mode;
        EXPECT_EQ(text, "") << mode;
    }
    std::string text;
    // In verify-full a missing host is an error of its own, reported instead of a mismatch.
    EXPECT_FALSE(check("mismatch", nullptr, &text));
    EXPECT_EQ(text, "host name must be specified for a verified SSL connection\n");
}

TEST_F(PeerNameTest, TraceShowsEveryExaminedNameUntilTheMatch) {
    pki_->issue("traced", "ca", "/CN=x", "DNS:db.test,IP:10.1.2.3,IP:fe80::1:2,DNS:last.test");
    std::string text, trace;
    // Nothing matches, so all four entries are traced in certificate order, including the IP
    // entries that cannot match a DNS host.
    EXPECT_FALSE(check("traced", "nomatch.test", &text, "verify-full", &trace));
    EXPECT_EQ(trace,
              "verify_peer_name_matches_certificate: 'db.test'\n"
              "verify_peer_name_matches_certificate: '10.1.2.3'\n"
              "verify_peer_name_matches_certificate: 'fe80:0:0:0:0:0:1:2'\n"
              "verify_peer_name_matches_certificate: 'last.test'\n");
    EXPECT_EQ(text, "server certificate for \"db.test\" (and 3 other name) does not match host "
                    "name \"nomatch.test\"\n");

    // The second entry matches and ends the search, so the two after it leave no trace. The DNS
    // entry before it is traced although the host is an address.
    EXPECT_TRUE(check("traced", "10.1.2.3", &text, "verify-full", &trace));
    EXPECT_EQ(trace,
              "verify_peer_name_matches_certificate: 'db.test'\n"
              "verify_peer_name_matches_certificate: '10.1.2.3'\n");

    // Without alternative names the common name takes the same path and is traced as well.
    pki_->issue("cnonly", "ca", "/CN=db.sales.test");
    EXPECT_TRUE(check("cnonly", "db.sales.test", &text, "verify-full", &trace));
    EXPECT_EQ(trace, "verify_peer_name_matches_certificate: 'db.sales.test'\n");
}

// The check as the handshake runs it: a failure closes the session with the mismatch text.
TEST_F(PeerNameTest, HandshakeChecksTheHostOverIPv4AndIPv6) {
    pki_->issue("loopback", "ca", "/CN=ignored", "DNS:db.sales.test,IP:127.0.0.1,IP:::1");
    struct Case {
        const char *name;
        // Selects the loopback address for both the server and the client.
        bool ipv6;
        const char *host;
        PollResult outcome;
        const char *text;
    } cases[] = {
        {"dns_name", false, "db.sales.test", POLL_DONE, ""},
        {"ipv4_literal", false, "127.0.0.1", POLL_DONE, ""},
        {"ipv6_literal", true, "::1", POLL_DONE, ""},
        {"wrong_host", false, "a.db.sales.test", POLL_FAILED,
         "server certificate for \"db.sales.test\" (and 2 other name) does not match host name "
         "\"a.db.sales.test\"\n"},
        {"wrong_ipv6", true, "::2", POLL_FAILED,
         "server certificate for \"db.sales.test\" (and 2 other name) does not match host name "
         "\"::2\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config;
        config.certFile = pki_->crt("loopback");
        config.keyFile = pki_->key("loopback");
        config.ipv6 = c.ipv6;
        TlsTestServer server(config, closeNotifyAndLeave);
        ClientConnection client(server.port(), "verify-full", c.host, c.ipv6);
        // verify-full needs a root file. With the issuing authority in it the chain verifies, so a
        // failure below comes from the name.
        client.setFile(&PGconn::rootCertFile, pki_->crt("ca"));
        EXPECT_EQ(client.connectTls(), c.outcome);
        EXPECT_EQ(client.errorText(), c.text);
        if (c.outcome == POLL_FAILED) {
            // A refused name must leave neither session nor certificate behind on the connection.
            EXPECT_EQ(client.conn->tlsSession, nullptr);
            EXPECT_EQ(client.conn->peerCertificate, nullptr);
        }
    }
}

// A wildcard whose labels spell the tail of an address does not cover that address.
TEST_F(PeerNameTest, HandshakeRefusesAWildcardForTheLoopbackAddress) {
    // Read as plain text, the star would cover the label 127. The chain itself is good, so the
    // handshake can fail only because the host is an address.
    pki_->issue("star_address", "ca", "/CN=*.0.0.1");
    ServerConfig config;
    config.certFile = pki_->crt("star_address");
    config.keyFile = pki_->key("star_address");
    TlsTestServer server(config, closeNotifyAndLeave);
    ClientConnection client(server.port(), "verify-full", "127.0.0.1", false);
    client.setFile(&PGconn::rootCertFile, pki_->crt("ca"));
    EXPECT_EQ(client.connectTls(), POLL_FAILED);
    EXPECT_EQ(client.errorText(),
              "server certificate for \"*.0.0.1\" does not match host name \"127.0.0.1\"\n");
}

}  // namespace
