// The service file zb_service.conf: "[name]" sections of keyword=value lines. The section
// named by the "service" option (or PGSERVICE) fills the options the connection string left
// unset; only the first section of that name counts.
#include "connect/service_file.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connect/options.h"

namespace {

const char kDefaultConfigDir[] = "/home/workspace/client/Linux64/64/PG/config";
constexpr size_t kPathSize = 1024;
// fgets reads at most 254 characters into the 255-byte buffer, so a line of 254 or more
// characters (its newline included) is seen as too long without being split.
constexpr size_t kLineBufferSize = 255;
constexpr size_t kMaxLineLength = 253;

}  // namespace

int pqReadServiceFile(ConnOption *options, TextBuffer *errorText) {
    const char *service = pqOptionValue(options, "service");
    if (service == nullptr) service = getenv("PGSERVICE");
    // An empty name (PGSERVICE exported empty) selects no service.
    if (service == nullptr || service[0] == '\0') return SERVICE_FILE_OK;
    size_t serviceLength = strlen(service);

    const char *configDir = getenv("PGSYSCONFDIR");
    if (configDir == nullptr) configDir = kDefaultConfigDir;
    char path[kPathSize];
    if (snprintf(path, sizeof path, "%s/zb_service.conf", configDir) < 0) path[0] = '\0';

    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        textBufferFormat(errorText, "ERROR: Service file '%s' not found\n", path);
        return SERVICE_FILE_MISSING;
    }
    // A service may carry a password: the stream's buffer and the line buffer are wiped
    // once the file is read.
    char streamBuffer[BUFSIZ];
    setvbuf(file, streamBuffer, _IOFBF, sizeof streamBuffer);

    int result = SERVICE_FILE_OK;
    bool inWantedSection = false;
    int lineNumber = 0;
    char buffer[kLineBufferSize];
    while (fgets(buffer, sizeof buffer, file) != nullptr) {
        ++lineNumber;
        size_t length = strlen(buffer);
        if (length > kMaxLineLength) {
            textBufferFormat(errorText, "ERROR: line %d too long in service file '%s'\n",
                             lineNumber, path);
            result = SERVICE_FILE_LINE_TOO_LONG;
            break;
        }
        if (length > 0 && buffer[length - 1] == '\n') buffer[--length] = '\0';

        char *line = buffer;
        while (isspace(static_cast<unsigned char>(*line))) ++line;
        if (*line == '\0' || *line == '#') continue;

        if (*line == '[') {
            if (inWantedSection) break;
            inWantedSection = strncmp(line + 1, service, serviceLength) == 0 &&
                              line[1 + serviceLength] == ']';
            continue;
        }
        if (!inWantedSection) continue;

        char *equals = strchr(line, '=');
        ConnOption *option = nullptr;
        if (equals != nullptr) {
            *equals = '\0';
            option = pqFindOption(options, line);
        }
        if (option == nullptr) {
            textBufferFormat(errorText, "ERROR: syntax error in service file '%s', line %d\n",
                             path, lineNumber);
            result = SERVICE_FILE_SYNTAX_ERROR;
            break;
        }
        if (option->value == nullptr) {
            option->value = strdup(equals + 1);
            if (option->value == nullptr) {
                pqReportOutOfMemory(errorText);
                result = SERVICE_FILE_SYNTAX_ERROR;
                break;
            }
        }
    }
    fclose(file);
    OPENSSL_cleanse(buffer, sizeof buffer);
    OPENSSL_cleanse(streamBuffer, sizeof streamBuffer);
    return result;
}
