// Builds the start-up packet body: the protocol version word, then NUL-terminated name/value
// pairs in a fixed order, ended by one NUL. The length word in front of it is added when the
// body is sent as a message without type byte.
#include "protocol/startup_packet.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/no_throw.h"
#include "core/sys_helpers.h"
#include "protocol/byte_order.h"

namespace {

// One parameter of the body. The value is held by length: the protocol_version value is a
// raw 4-byte word that may contain zero bytes. Every value is followed by a NUL on the wire.
struct StartupParameter {
    const char *name;
    std::string value;
};

// Everything the layout reads, taken once, so that the sizing and the writing pass are
// guaranteed to see the same values even if the environment changes in between.
struct StartupInputs {
    unsigned char versionWord[4];
    std::vector<StartupParameter> parameters;
};

void addIfSet(StartupInputs &inputs, const char *name, const char *value) {
    if (value != nullptr && value[0] != '\0') inputs.parameters.push_back({name, value});
}

// The environment value for one row: the primary variable, or the fallback only when the
// primary is not set at all. "default" in any ASCII letter case means "send nothing".
const char *environmentValue(const EnvParameter &row) {
    const char *value = row.primaryEnv != nullptr ? getenv(row.primaryEnv) : nullptr;
    if (value == nullptr && row.fallbackEnv != nullptr) value = getenv(row.fallbackEnv);
    if (value == nullptr || pqCaseCompare(value, "default") == 0) return nullptr;
    return value;
}

void collectInputs(const PGconn *conn, const EnvParameter *environment, StartupInputs &inputs) {
    uint32_t requested = conn->requestedProtocolVersion;
    if (requested < pqStartupVersionLowest || requested > pqStartupVersionHighest)
        requested = pqStartupVersionDefault;
    pqStoreBigEndian32(inputs.versionWord, requested);
    char pidText[16];
    snprintf(pidText, sizeof pidText, "%d", (int)getpid());

    std::vector<StartupParameter> &p = inputs.parameters;
    if (conn->protocolVersion != 0) {
        unsigned char word[4];
        pqStoreBigEndian32(word, conn->protocolVersion);
        p.push_back({"protocol_version", std::string(reinterpret_cast<const char *>(word), 4)});
    }
    addIfSet(inputs, "user", conn->userName.get());
    if (conn->passwordMissing) p.push_back({"nopassword", "Y"});
    addIfSet(inputs, "database", conn->databaseName.get());
    addIfSet(inputs, "options", conn->serverOptions.get());
    addIfSet(inputs, "client_label", conn->clientLabel.get());
    addIfSet(inputs, "client_type", conn->clientType.get());
    addIfSet(inputs, "client_version", conn->clientVersion.get());
    addIfSet(inputs, "client_os", conn->clientOs.get());
    addIfSet(inputs, "client_os_user_name", conn->clientOsUser.get());
    p.push_back({"client_pid", pidText});
    if (environment != nullptr) {
        for (const EnvParameter *row = environment; row->primaryEnv != nullptr || row->fallbackEnv != nullptr;
             ++row) {
            const char *value = environmentValue(*row);
            if (value != nullptr && row->serverParameter != nullptr)
                p.push_back({row->serverParameter, value});
        }
    }
}

// Lays out the body from a snapshot; writes only when buffer is not null.
uint64_t layout(const StartupInputs &inputs, char *buffer) {
    uint64_t offset = 0;
    auto put = [&](const void *bytes, size_t n) {
        if (buffer != nullptr && n > 0) memcpy(buffer + offset, bytes, n);
        offset += n;
    };
    static const char nul = '\0';
    put(inputs.versionWord, 4);
    for (const StartupParameter &parameter : inputs.parameters) {
        put(parameter.name, strlen(parameter.name) + 1);
        put(parameter.value.data(), parameter.value.size());
        put(&nul, 1);
    }
    put(&nul, 1);
    return offset;
}

}  // namespace

uint64_t pqLayoutStartupBody(const PGconn *conn, char *buffer, const EnvParameter *environment) {
    return pqNoThrow(uint64_t{0}, [&] {
        StartupInputs inputs;
        collectInputs(conn, environment, inputs);
        return layout(inputs, buffer);
    });
}

// Sizes and writes from one snapshot of the inputs. Memory exhaustion while taking the
// snapshot is reported like a failed allocation of the body.
char *pqMakeStartupBody(const PGconn *conn, int32_t *length, const EnvParameter *environment) {
    return pqNoThrow(static_cast<char *>(nullptr), [&]() -> char * {
        StartupInputs inputs;
        collectInputs(conn, environment, inputs);
        uint64_t size = layout(inputs, nullptr);
        if (size > INT32_MAX) return nullptr;
        char *body = static_cast<char *>(malloc(size));
        if (body == nullptr) return nullptr;
        uint64_t written = layout(inputs, body);
        *length = static_cast<int32_t>(written);
        return body;
    });
}
