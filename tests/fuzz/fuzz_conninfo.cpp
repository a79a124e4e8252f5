// libFuzzer harness for the option inputs: the first byte chooses what the rest is — a
// connection string (parsed, applied to a connection and completed), the contents of the
// service file (read for "service=svc"), the contents of the password file (searched for a
// fixed host, port, database and user), or a password-file field and the wanted text
// (separated by the first NUL) for the field matcher. The files live in a private scratch
// directory named by PGSYSCONFDIR and ZEMSH_HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/conn.h"
#include "connect/connection.h"
#include "connect/options.h"
#include "connect/password_file.h"
#include "zembra_client.h"

namespace {

std::string scratch;

void writeFile(const std::string &path, const std::string &contents)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
    chmod(path.c_str(), 0600);
}

// The scratch directory goes when the fuzzer exits.
void removeScratch()
{
    unlink((scratch + "/zb_service.conf").c_str());
    unlink((scratch + "/.pgpass").c_str());
    rmdir(scratch.c_str());
}

void parseAndApply(const std::string &text)
{
    TextBuffer error;
    textBufferInit(&error);
    PQfreeOptions(pqParseConnectionString(text.c_str(), &error));
    textBufferRelease(&error);
    PGconn *conn = pqNewConnection();
    if (conn == nullptr)
        return;
    if (pqApplyOptions(conn, text.c_str()) == 0)
        (void)pqCompleteOptions(conn);  // either way the connection is freed next
    PQdisconnect(conn);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // In memory where there is a tmpfs: on a disk file system, rewriting a file by truncating
    // it makes the kernel write it out when it is closed, and that wait was most of each run.
    char pattern[] = "/dev/shm/zembra-fuzz-conninfo-XXXXXX";
    char fallback[] = "/tmp/zembra-fuzz-conninfo-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr)
        dir = mkdtemp(fallback);
    if (dir == nullptr)
        abort();
    scratch = dir;
    atexit(removeScratch);
    setenv("PGSYSCONFDIR", scratch.c_str(), 1);
    setenv("ZEMSH_HOME", scratch.c_str(), 1);
    unsetenv("PGSERVICE");
    unsetenv("ZEMSH_SERVICE");
    writeFile(scratch + "/zb_service.conf", "[svc]\nhost=db.example\nport=5439\n");
    writeFile(scratch + "/.pgpass", "localhost:5433:db:alice:secret\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0:
        parseAndApply(rest.c_str());  // a C string ends at its first NUL
        break;
    case 1:
        writeFile(scratch + "/zb_service.conf", rest);
        parseAndApply("service=svc dbname=db");
        writeFile(scratch + "/zb_service.conf", "[svc]\nhost=db.example\nport=5439\n");
        break;
    case 2: {
        writeFile(scratch + "/.pgpass", rest);
        free(pqLookupPassword("localhost", "5433", "db", "alice"));
        free(pqLookupPassword(nullptr, nullptr, "d:b", "al\\ice"));
        parseAndApply("host=localhost dbname=db user=alice");
        writeFile(scratch + "/.pgpass", "localhost:5433:db:alice:secret\n");
        break;
    }
    default: {
        size_t nul = rest.find('\0');
        std::string field = rest.substr(0, nul);
        std::string wanted = nul == std::string::npos ? "" : rest.substr(nul + 1);
        (void)pqPasswordFieldMatches(field.c_str(), wanted.c_str());  // the answer is not what is tested
        break;
    }
    }
    return 0;
}
