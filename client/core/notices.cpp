// Local notices and the server parameter list. A local notice is formatted into a short-lived
// PGRES_NONFATAL_ERROR result, handed to the receiver and freed again; parameter-status
// messages land in the connection's list, and two of them also set version numbers.
#include "core/notices.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn.h"
#include "core/result.h"

namespace {

constexpr size_t kNoticeLength = 1024;  // a local notice is cut to 1023 characters

// "v<major>.<minor>[.<patch>]" → major * 10000 + minor * 100 + patch; anything else gives 0.
int parseServerVersion(const char *value)
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    int count = sscanf(value, "v%d.%d.%d", &major, &minor, &patch);
    if (count < 2)
        return 0;
    if (count < 3)
        patch = 0;
    long long version = static_cast<long long>(major) * 10000 + static_cast<long long>(minor) * 100 + patch;
    // A number too large for an int is not a version this client can compare against.
    if (version > INT32_MAX || version < INT32_MIN)
        return 0;
    return static_cast<int>(version);
}

}  // namespace

void pqEmitLocalNotice(const NoticeHandlers *handlers, const char *format, ...)
{
    if (handlers == nullptr || handlers->receiver == nullptr)
        return;
    char message[kNoticeLength];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    PGqueryResult *res = pqNewResult(nullptr, PGRES_NONFATAL_ERROR);
    if (res == nullptr)
        return;
    res->noticeHandlers = *handlers;
    // A field that cannot be stored is left out: the notice still carries its text.
    (void)pqAddReportField(res, 'M', message);
    (void)pqAddReportField(res, 'S', "NOTICE");
    size_t length = strlen(message);
    auto *text = static_cast<char *>(pqAllocInResult(res, length + 2, false));
    if (text != nullptr) {
        memcpy(text, message, length);
        text[length] = '\n';
        text[length + 1] = '\0';
        res->errorText = text;
    }
    handlers->receiver(handlers->receiverArg, res);
    PQfreeResult(res);
}

int pqSaveParameterStatus(PGconn *conn, const char *name, const char *value)
{
    if (conn == nullptr || name == nullptr || value == nullptr)
        return 0;
    if (conn->traceStream != nullptr)
        fprintf(conn->traceStream, "pqSaveParameterStatus: '%s' = '%s'\n", name, value);

    // One block: the entry, then the name and the value, each with its NUL. It is made before
    // the old entry goes, so that without memory the last value known stays.
    size_t nameSize = strlen(name) + 1;
    size_t valueSize = strlen(value) + 1;
    auto *entry = static_cast<ServerParameter *>(malloc(sizeof(ServerParameter) + nameSize + valueSize));
    if (entry == nullptr)
        return -1;
    ServerParameter *head = conn->serverParameters.get();
    if (head != nullptr && strcmp(head->name, name) == 0) {
        // Taken out before the owner moves on to the rest, which it must not free.
        static_cast<void>(conn->serverParameters.release());
        conn->serverParameters.reset(head->next);
        free(head);
    } else {
        for (ServerParameter **link = head != nullptr ? &head->next : nullptr;
             link != nullptr && *link != nullptr; link = &(*link)->next) {
            if (strcmp((*link)->name, name) == 0) {
                ServerParameter *old = *link;
                *link = old->next;
                free(old);
                break;
            }
        }
    }
    entry->name = reinterpret_cast<char *>(entry + 1);
    memcpy(entry->name, name, nameSize);
    entry->value = entry->name + nameSize;
    memcpy(entry->value, value, valueSize);
    entry->next = conn->serverParameters.release();
    conn->serverParameters.reset(entry);

    if (strcmp(name, "server_version") == 0)
        conn->serverVersion = parseServerVersion(value);
    else if (strcmp(name, "protocol_version") == 0)
        conn->protocolVersion = static_cast<unsigned int>(strtol(value, nullptr, 10));
    return 0;
}

char *pqLookupServerParameter(const PGconn *conn, const char *name)
{
    if (conn == nullptr || name == nullptr)
        return nullptr;
    for (ServerParameter *entry = conn->serverParameters.get(); entry != nullptr;
         entry = entry->next) {
        if (strcmp(entry->name, name) == 0)
            return entry->value;
    }
    return nullptr;
}

void pqFreeServerParameterChain(ServerParameter *entry)
{
    while (entry != nullptr) {
        ServerParameter *next = entry->next;
        free(entry);
        entry = next;
    }
}

void pqFreeNotificationChain(Notification *entry)
{
    // Each notification is one heap block holding the record and both texts.
    while (entry != nullptr) {
        Notification *next = entry->next;
        free(entry);
        entry = next;
    }
}

void pqFreeServerParameters(PGconn *conn) { conn->serverParameters.reset(); }

void pqFreeNotificationQueue(PGconn *conn)
{
    conn->notificationsFirst.reset();
    conn->notificationsLast = nullptr;
}
