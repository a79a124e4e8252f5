// The server name check of sslmode verify-full: the host the user asked for must appear among
// the certificate's subjectAltName DNS or IP entries, or, when the certificate has none of
// those, be its subject's common name. A DNS name may start with "*." to stand for exactly
// one leading label, followed by at least two more; no wildcard covers an IP address. Letters
// compare without regard to ASCII case.
#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/ssl_mode.h"
#include "core/sys_helpers.h"
#include "tls/tls.h"

namespace {

enum class HostKind { dnsName, ipv4, ipv6 };

// The text of an IP address entry as the trace shows it.
void formatIpEntry(const unsigned char *bytes, int length, char *out, size_t size) {
    if (length == 4) {
        snprintf(out, size, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
        return;
    }
    size_t used = 0;
    for (int group = 0; group < 8 && used < size; group++) {
        unsigned value = (static_cast<unsigned>(bytes[2 * group]) << 8) | bytes[2 * group + 1];
        used += snprintf(out + used, size - used, group < 7 ? "%x:" : "%x", value);
    }
}

// The bytes of a name entry as text, for the trace ("" for a missing entry).
const char *entryText(const ASN1_STRING *entry) {
    const unsigned char *bytes = entry != nullptr ? ASN1_STRING_get0_data(entry) : nullptr;
    return bytes != nullptr ? reinterpret_cast<const char *>(bytes) : "";
}

// The trace line of each certificate name the check examines.
void traceExaminedName(FILE *trace, const char *name) {
    if (trace != nullptr) fprintf(trace, "verify_peer_name_matches_certificate: '%s'\n", name);
}

}  // namespace

bool hostMatchesWildcard(const char *pattern, const char *host) {
    size_t patternLength = strlen(pattern);
    size_t hostLength = strlen(host);
    if (patternLength < 3 || pattern[0] != '*' || pattern[1] != '.') return false;
    // An address is never named by a pattern: "*.0.0.1" would otherwise cover 10.0.0.1.
    unsigned char address[16];
    if (inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1)
        return false;
    // The star stands only before at least two whole labels, so "*.com" covers no host.
    const char *labels = pattern + 2;
    const char *secondLabel = strchr(labels, '.');
    if (secondLabel == nullptr || secondLabel == labels || secondLabel[1] == '\0') return false;
    if (patternLength > hostLength) return false;
    if (pqCaseCompare(pattern + 1, host + hostLength - (patternLength - 1)) != 0) return false;
    // The star stands for what precedes the matched suffix; it may not contain a dot.
    const char *firstDot = strchr(host, '.');
    if (firstDot != nullptr && static_cast<size_t>(firstDot - host) < hostLength - patternLength)
        return false;
    return true;
}

int checkCertificateName(PGconn *conn, const ASN1_STRING *entry, char **copy) {
    *copy = nullptr;
    int length = entry != nullptr ? ASN1_STRING_length(entry) : -1;
    const unsigned char *bytes = entry != nullptr ? ASN1_STRING_get0_data(entry) : nullptr;
    if (length < 0 || (length > 0 && bytes == nullptr)) {
        textBufferFormat(&conn->errorText, "SSL certificate's name entry is missing\n");
        return -1;
    }
    char *name = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (name == nullptr) {
        pqReportOutOfMemory(&conn->errorText);
        return -1;
    }
    if (length > 0) memcpy(name, bytes, static_cast<size_t>(length));
    name[length] = '\0';
    if (strlen(name) < static_cast<size_t>(length)) {
        free(name);
        textBufferFormat(&conn->errorText, "SSL certificate's name contains embedded null\n");
        return -1;
    }
    *copy = name;
    const char *host = conn->hostNameCopy != nullptr ? conn->hostNameCopy.get() : "";
    if (pqCaseCompare(name, host) == 0) return 1;
    return hostMatchesWildcard(name, host) ? 1 : 0;
}

int verify_peer_name_matches_certificate(PGconn *conn) {
    if (pqSslModeOf(conn->sslMode.get()) != SslMode::VerifyFull) return 0;
    const char *host = conn->hostNameCopy.get();
    if (host == nullptr || host[0] == '\0') {
        textBufferFormat(&conn->errorText,
                         "host name must be specified for a verified SSL connection\n");
        return -1;
    }

    unsigned char address[16];
    HostKind kind = HostKind::dnsName;
    if (inet_pton(AF_INET, host, address) == 1)
        kind = HostKind::ipv4;
    else if (inet_pton(AF_INET6, host, address) == 1)
        kind = HostKind::ipv6;

    int examined = 0;
    bool match = false;
    bool error = false;
    char *firstName = nullptr;
    // Shown in the mismatch text when no name was copied (only IP entries, or DNS entries
    // skipped because the host is an address): the first entry examined.
    char firstEntry[64] = "";
    FILE *trace = conn->traceStream;

    X509 *certificate = conn->peerCertificate;
    GENERAL_NAMES *names = nullptr;
    if (certificate != nullptr)
        names = static_cast<GENERAL_NAMES *>(
            X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    int count = names != nullptr ? sk_GENERAL_NAME_num(names) : 0;
    for (int i = 0; i < count && !match && !error; i++) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            examined++;
            const ASN1_IA5STRING *dns = name->d.dNSName;
            const char *text = entryText(dns);
            traceExaminedName(trace, text);
            if (examined == 1) snprintf(firstEntry, sizeof firstEntry, "%s", text);
            if (kind != HostKind::dnsName) continue;
            char *copy = nullptr;
            int verdict = checkCertificateName(conn, dns, &copy);
            if (verdict == -1) error = true;
            if (verdict == 1) match = true;
            if (copy != nullptr) {
                if (firstName == nullptr)
                    firstName = copy;
                else
                    free(copy);
            }
        } else if (name->type == GEN_IPADD) {
            examined++;
            const ASN1_OCTET_STRING *ip = name->d.iPAddress;
            int length = ip != nullptr ? ASN1_STRING_length(ip) : 0;
            const unsigned char *bytes = ip != nullptr ? ASN1_STRING_get0_data(ip) : nullptr;
            if (bytes == nullptr || (length != 4 && length != 16)) {
                // The check fails here, and a failed check always says why.
                textBufferFormat(&conn->errorText,
                                 "SSL certificate's IP address entry is malformed\n");
                error = true;
                continue;
            }
            char text[64];
            formatIpEntry(bytes, length, text, sizeof text);
            traceExaminedName(trace, text);
            if (examined == 1) snprintf(firstEntry, sizeof firstEntry, "%s", text);
            if ((length == 4 && kind == HostKind::ipv4) || (length == 16 && kind == HostKind::ipv6))
                match = memcmp(bytes, address, static_cast<size_t>(length)) == 0;
        }
    }
    if (names != nullptr) GENERAL_NAMES_free(names);

    if (examined == 0 && certificate != nullptr) {
        X509_NAME *subject = X509_get_subject_name(certificate);
        int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (index >= 0) {
            const ASN1_STRING *common =
                X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
            examined = 1;
            traceExaminedName(trace, entryText(common));
            int verdict = checkCertificateName(conn, common, &firstName);
            if (verdict == -1) error = true;
            if (verdict == 1) match = true;
        }
    }

    if (!match && !error) {
        const char *shown = firstName != nullptr ? firstName : firstEntry;
        if (examined >= 2)
            textBufferFormat(&conn->errorText,
                             "server certificate for \"%s\" (and %d other name) does not match "
                             "host name \"%s\"\n",
                             shown, examined - 1, host);
        else if (examined == 1)
            textBufferFormat(&conn->errorText,
                             "server certificate for \"%s\" does not match host name \"%s\"\n",
                             shown, host);
        else
            textBufferFormat(&conn->errorText,
                             "could not get server's host name from server certificate\n");
    }
    free(firstName);
    return match && !error ? 0 : -1;
}
