// Connection options: the option table, the keyword=value connection-string parser, the
// filling of unset options (service file, ZEMSH_ and PG environment variables, compiled
// defaults, login name) and the copy of the result into a PGconn with its completion.
#include "connect/options.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/ssl_mode.h"
#include "connect/password_file.h"
#include "connect/service_file.h"
#include "core/sys_helpers.h"

const ConnOption connectionOptions[pqOptionCount + 1] = {
    {"authtype", "ZEMSH_AUTHTYPE", "PGAUTHTYPE", "", nullptr, "Database-Authtype", "D", 20},
    {"service", "ZEMSH_SERVICE", "PGSERVICE", nullptr, nullptr, "Database-Service", "", 20},
    {"user", "ZEMSH_USER", "PGUSER", nullptr, nullptr, "Database-User", "", 20},
    {"password", "ZEMSH_PASSWORD", "PGPASSWORD", nullptr, nullptr, "Database-Password", "*", 20},
    {"connect_timeout", "ZEMSH_CONNECT_TIMEOUT", "PGCONNECT_TIMEOUT", nullptr, nullptr,
     "Connect-timeout", "", 10},
    {"dbname", "ZEMSH_DATABASE", "PGDATABASE", nullptr, nullptr, "Database-Name", "", 20},
    {"host", "ZEMSH_HOST", "PGHOST", nullptr, nullptr, "Database-Host", "", 40},
    {"hostaddr", "ZEMSH_HOSTADDR", "PGHOSTADDR", nullptr, nullptr, "Database-Host-IP-Address", "",
     45},
    {"port", "ZEMSH_PORT", "PGPORT", "5433", nullptr, "Database-Port", "", 6},
    {"preferred_address_family", "ZEMSH_AFPREF", "PGAFPREF", nullptr, nullptr,
     "Preferred-Address-Family", "", 6},
    {"tty", "ZEMSH_TTY", "PGTTY", "", nullptr, "Backend-Debug-TTY", "D", 40},
    {"options", "ZEMSH_OPTIONS", "PGOPTIONS", "", nullptr, "Backend-Debug-Options", "D", 40},
    {"requiressl", "ZEMSH_REQUIRESSL", "PGREQUIRESSL", "0", nullptr, "Require-SSL", "D", 1},
    {"sslmode", "ZEMSH_SSLMODE", "PGSSLMODE", "prefer", nullptr, "SSL-Mode", "", 8},
    {"krbsrvname", "ZEMSH_KRBSRVNAME", "PGKRBSRVNAME", "zembra", nullptr, "Kerberos-service-name",
     "", 20},
    {"krbhostname", "ZEMSH_KRBHOSTNAME", "PGKRBHOSTNAME", "", nullptr, "Kerberos-host-name", "",
     40},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

const EnvParameter environmentParameters[4] = {
    {"ZEMSH_DATESTYLE", "PGDATESTYLE", "datestyle"},
    {"ZEMSH_TZ", "PGTZ", "timezone"},
    {"ZEMSH_GEQO", "PGGEQO", "geqo"},
    {nullptr, nullptr, nullptr},
};

namespace {

constexpr size_t kAuthMessageSize = 1024;

bool isBlank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// A fresh heap copy of the whole table with every value unset.
ConnOption *newOptionArray() {
    auto *options = static_cast<ConnOption *>(malloc(sizeof connectionOptions));
    if (options != nullptr) memcpy(options, connectionOptions, sizeof connectionOptions);
    return options;
}

// Replaces *field with a copy of value (NULL stays NULL): 0, or -1 when the copy failed. The
// old value is wiped: it may be a password.
[[nodiscard]] int replaceString(char **field, const char *value) {
    char *copy = nullptr;
    if (value != nullptr && (copy = strdup(value)) == nullptr) return -1;
    pqFreeSecret(*field);
    *field = copy;
    return 0;
}

// Replaces a connection's text with a copy of value (NULL stays NULL): 0, or -1 when the
// copy failed, the text then unchanged.
template <typename Text>
[[nodiscard]] int replaceText(Text &field, const char *value) {
    char *copy = nullptr;
    if (value != nullptr && (copy = strdup(value)) == nullptr) return -1;
    field.reset(copy);
    return 0;
}

// Parses the keyword=value pairs of text into options: 0, or -1 with the message in
// errorText; options may then be partly filled.
[[nodiscard]] int parsePairs(ConnOption *options, const char *text, TextBuffer *errorText) {
    // The working copy holds the password as the text gives it; it is wiped before it goes.
    const size_t size = strlen(text) + 1;
    char *buffer = strdup(text);
    if (buffer == nullptr) {
        pqReportOutOfMemory(errorText);
        return -1;
    }
    char *cp = buffer;
    bool ok = true;
    while (ok) {
        while (isBlank(*cp)) ++cp;
        if (*cp == '\0') break;

        // The keyword runs to the first '=' or blank; blanks may separate it from the '='.
        char *keyword = cp;
        while (*cp != '\0' && *cp != '=' && !isBlank(*cp)) ++cp;
        if (isBlank(*cp)) {
            *cp++ = '\0';
            while (isBlank(*cp)) ++cp;
        }
        if (*cp != '=') {
            textBufferFormat(errorText, "missing \"=\" after \"%s\" in connection info string\n",
                             keyword);
            ok = false;
            break;
        }
        *cp++ = '\0';
        while (isBlank(*cp)) ++cp;

        // The value is unescaped in place: out never runs ahead of cp.
        char *value = cp;
        char *out = cp;
        if (*cp == '\'') {
            value = out = ++cp;
            for (;;) {
                if (*cp == '\0') {
                    textBufferFormat(errorText,
                                     "unterminated quoted string in connection info string\n");
                    ok = false;
                    break;
                }
                if (*cp == '\\') {
                    ++cp;
                    if (*cp == '\0') continue;  // reported as unterminated above
                    *out++ = *cp++;
                } else if (*cp == '\'') {
                    ++cp;
                    break;
                } else {
                    *out++ = *cp++;
                }
            }
            if (!ok) break;
            *out = '\0';
        } else {
            while (*cp != '\0' && !isBlank(*cp)) {
                if (*cp == '\\') {
                    ++cp;
                    if (*cp == '\0') break;  // a final backslash is dropped
                }
                *out++ = *cp++;
            }
            if (*cp != '\0') ++cp;  // the blank that ended the value
            *out = '\0';
        }

        ConnOption *option = pqFindOption(options, keyword);
        if (option == nullptr) {
            textBufferFormat(errorText, "invalid connection option \"%s\"\n", keyword);
            ok = false;
            break;
        }
        if (replaceString(&option->value, value) != 0) {
            pqReportOutOfMemory(errorText);
            ok = false;
        }
    }
    OPENSSL_cleanse(buffer, size);
    free(buffer);
    return ok ? 0 : -1;
}

// Environment variables, then compiled defaults, for every option still unset. A variable
// set to the empty string counts as set. 0, or -1 with the message in errorText.
[[nodiscard]] int applyEnvironmentDefaults(ConnOption *options, TextBuffer *errorText) {
    for (ConnOption *option = options; option->optionName != nullptr; ++option) {
        if (option->value != nullptr) continue;
        const char *source = getenv(option->primaryEnv);
        if (source == nullptr) source = getenv(option->fallbackEnv);
        if (source == nullptr) source = option->builtinDefault;
        if (replaceString(&option->value, source) != 0) {
            pqReportOutOfMemory(errorText);
            return -1;
        }
    }
    return 0;
}

}  // namespace

ConnOption *pqFindOption(ConnOption *options, const char *keyword) {
    if (options == nullptr || keyword == nullptr) return nullptr;
    for (ConnOption *option = options; option->optionName != nullptr; ++option) {
        if (strcmp(option->optionName, keyword) == 0) return option;
    }
    return nullptr;
}

char *pqOptionValue(const ConnOption *options, const char *keyword) {
    ConnOption *option = pqFindOption(const_cast<ConnOption *>(options), keyword);
    return option != nullptr ? option->value : nullptr;
}

ConnOption *pqParseConnectionString(const char *text, TextBuffer *errorText) {
    ConnOption *options = newOptionArray();
    if (options == nullptr) {
        pqReportOutOfMemory(errorText);
        return nullptr;
    }
    if (parsePairs(options, text != nullptr ? text : "", errorText) != 0 ||
        pqReadServiceFile(options, errorText) != SERVICE_FILE_OK ||
        applyEnvironmentDefaults(options, errorText) != 0) {
        PQfreeOptions(options);
        return nullptr;
    }
    ConnOption *user = pqFindOption(options, "user");
    if (user->value == nullptr) {
        char message[kAuthMessageSize];
        message[0] = '\0';
        user->value = fe_getauthname(message);
    }
    return options;
}

ConnOption *PQconnectionDefaults(void) {
    TextBuffer errorText;
    textBufferInit(&errorText);
    ConnOption *options = pqParseConnectionString("", &errorText);
    textBufferRelease(&errorText);
    return options;
}

void PQfreeOptions(ConnOption *options) {
    if (options == nullptr) return;
    // Every value is wiped: the password row is one of them.
    for (ConnOption *option = options; option->optionName != nullptr; ++option)
        pqFreeSecret(option->value);
    free(options);
}

int pqApplyOptions(PGconn *conn, const char *text) {
    ConnOption *options = pqParseConnectionString(text, &conn->errorText);
    if (options == nullptr) {
        conn->connState = CONN_BAD_OPTIONS;
        return -1;
    }
    struct Target {
        const char *keyword;
        OwnedText *field;
    };
    const Target targets[] = {
        {"host", &conn->hostName},
        {"host", &conn->hostNameCopy},
        {"hostaddr", &conn->hostAddress},
        {"port", &conn->portText},
        {"tty", &conn->ttyName},
        {"options", &conn->serverOptions},
        {"dbname", &conn->databaseName},
        {"user", &conn->userName},
        {"connect_timeout", &conn->connectTimeoutText},
        {"sslmode", &conn->sslMode},
        {"krbsrvname", &conn->kerberosServiceName},
        {"krbhostname", &conn->kerberosHostName},
    };
    bool ok = true;
    for (const Target &target : targets) {
        ok = ok && replaceText(*target.field, pqOptionValue(options, target.keyword)) == 0;
    }
    ok = ok && replaceText(conn->password, pqOptionValue(options, "password")) == 0;
    const char *requireSsl = pqOptionValue(options, "requiressl");
    if (ok && requireSsl != nullptr && requireSsl[0] == '1')
        ok = replaceText(conn->sslMode, "require") == 0;
    const char *family = pqOptionValue(options, "preferred_address_family");
    if (family != nullptr) conn->preferredFamily = pqParseAddressFamily(family);
    PQfreeOptions(options);
    if (!ok) {
        pqReportOutOfMemory(&conn->errorText);
        conn->connState = CONN_BAD_OPTIONS;
    }
    return ok ? 0 : -1;
}

bool pqIsSslModeName(const char *mode) {
    return pqSslModeOf(mode) != SslMode::Unknown;
}

void pqReportInvalidSslMode(PGconn *conn, const char *mode) {
    if (mode == nullptr)
        textBufferFormat(&conn->errorText, "invalid sslmode value: NULL\n");
    else
        textBufferFormat(&conn->errorText, "invalid sslmode value: \"%s\"\n", mode);
}

int pqCompleteOptions(PGconn *conn) {
    if ((conn->databaseName == nullptr || conn->databaseName.get()[0] == '\0') &&
        conn->userName != nullptr) {
        if (replaceText(conn->databaseName, conn->userName.get()) != 0) goto outOfMemory;
    }

    if (conn->password == nullptr) {
        conn->password.reset(pqLookupPassword(conn->hostName.get(), conn->portText.get(),
                                              conn->databaseName.get(), conn->userName.get()));
        conn->passwordMissing = conn->password == nullptr;
        if (conn->password == nullptr && replaceText(conn->password, "") != 0) goto outOfMemory;
    } else {
        conn->passwordMissing = false;
    }

    // A host beginning with '/' names a socket directory; it is only reported.
    if (conn->hostName != nullptr && conn->hostName.get()[0] == '/')
        conn->socketPath.reset(conn->hostName.release());

    if (conn->sslMode == nullptr) {
        if (replaceText(conn->sslMode, "prefer") != 0) goto outOfMemory;
        return 0;
    }
    if (pqIsSslModeName(conn->sslMode.get())) return 0;
    conn->connState = CONN_BAD_OPTIONS;
    pqReportInvalidSslMode(conn, conn->sslMode.get());
    return -1;

outOfMemory:
    conn->connState = CONN_BAD_OPTIONS;
    pqReportOutOfMemory(&conn->errorText);
    return -1;
}
