// COPY ... LOCAL of one large file (1 GB by default) through the protocol test server's
// PostgreSQL-backed mode: the rows land in a real database. Prints the load's MB/s and the
// client process's peak resident size before and after the load; the driver streams the file
// in 64 KiB chunks, so the client's memory stays bounded by its buffers whatever the file's
// size (the server and the database are other processes and are not counted).
//
//   bulkload_bench [megabytes]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bulkload/Bulkload.h"
#include "zembra_client.h"

namespace {

long peakResidentKb()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Rows "<n>,row number <n>\n" up to the given size; returns the number of rows.
long writeDataFile(const std::string &path, long long bytes)
{
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    std::string block;
    long rows = 0;
    long long written = 0;
    char line[64];
    while (written < bytes) {
        block.clear();
        while (block.size() < (1u << 20) && written + static_cast<long long>(block.size()) < bytes) {
            int n = snprintf(line, sizeof line, "%ld,row number %ld\n", rows, rows);
            block.append(line, static_cast<size_t>(n));
            rows++;
        }
        fwrite(block.data(), 1, block.size(), out);
        written += static_cast<long long>(block.size());
    }
    fclose(out);
    return rows;
}

struct Server {
    pid_t pid = -1;
    int port = 0;
};

// The test server with the PostgreSQL scenario, in a child process; its first line on
// standard output is "PORT <n>".
Server startServer()
{
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        exit(1);
    }
    Server server;
    server.pid = fork();
    if (server.pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::string script = std::string(ZEMBRA_SOURCE_DIR) + "/testserver/run_server.py";
        std::string scenario = std::string(ZEMBRA_SOURCE_DIR) + "/testserver/scenarios/postgres.py";
        execl("/usr/bin/python3", "python3", script.c_str(), "--script", scenario.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    FILE *in = fdopen(fds[0], "r");
    char line[128] = "";
    if (fgets(line, sizeof line, in) == nullptr || sscanf(line, "PORT %d", &server.port) != 1) {
        fprintf(stderr, "the test server did not start\n");
        exit(1);
    }
    fclose(in);
    return server;
}

void stopServer(Server &server)
{
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
}

bool run(PGconn *conn, const char *query)
{
    PGqueryResult *r = PQexec(conn, query);
    bool ok = r != nullptr && PQgetResultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) fprintf(stderr, "%s: %s", query, PQerrorText(conn));
    PQfreeResult(r);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    long long megabytes = argc > 1 ? atoll(argv[1]) : 1024;
    char dirTemplate[] = "/tmp/zembra-bulkload-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = dirTemplate;
    std::string path = dir + "/data.csv";
    long rows = writeDataFile(path, megabytes << 20);
    struct stat status;
    stat(path.c_str(), &status);
    double fileMb = static_cast<double>(status.st_size) / (1 << 20);
    printf("file: %.0f MB, %ld rows\n", fileMb, rows);

    Server server = startServer();
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(server.port) + " sslmode=disable";
    PGconn *conn = PQopen(conninfo.c_str());
    int status_code = 1;
    if (PQconnectionState(conn) != CONN_READY) {
        fprintf(stderr, "connect: %s", PQerrorText(conn));
    } else if (run(conn, "create unlogged table bench (id bigint, label text)")) {
        long before = peakResidentKb();
        std::string statement = "COPY bench FROM LOCAL '" + path + "' DELIMITER ','";
        auto start = std::chrono::steady_clock::now();
        PGqueryResult *first = PQexec(conn, statement.c_str());
        std::string tag;
        try {
            if (first == nullptr || PQgetResultStatus(first) != PGRES_COPY_MESSAGE)
                throw std::runtime_error(std::string("no load request: ") + PQerrorText(conn));
            StdioLoadSource source;
            Protocol::Bulkload load(source, conn);
            load.answerVerifyRequest(PQcopyMessageLength(first));
            load.loadFiles(conn);
            PGqueryResult *final = load.takeFinalResult();
            tag = final != nullptr ? PQcommandTag(final) : "";
            PQfreeResult(final);
            status_code = 0;
        } catch (const ClientException &e) {
            fprintf(stderr, "load failed: %s\n", e.what());
        } catch (const ServerException &e) {
            fprintf(stderr, "load failed: %s", PQgetResultErrorText(e.result));
            PQfreeResult(e.result);
        } catch (const std::exception &e) {
            fprintf(stderr, "%s\n", e.what());
        }
        PQfreeResult(first);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long after = peakResidentKb();
        if (status_code == 0) {
            printf("load: %s in %.2f s, %.1f MB/s\n", tag.c_str(), seconds, fileMb / seconds);
            printf("client peak RSS: %.1f MB before the load, %.1f MB after (grew %.1f MB for a "
                   "%.0f MB file)\n",
                   before / 1024.0, after / 1024.0, (after - before) / 1024.0, fileMb);
            if (tag != "COPY " + std::to_string(rows)) {
                fprintf(stderr, "expected COPY %ld\n", rows);
                status_code = 1;
            }
        }
    }
    PQdisconnect(conn);
    stopServer(server);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return status_code;
}
