// Write comparison driver for this library's C calls against row_sender: executemany of N rows
// in pipeline mode, COPY FROM STDIN of a file in 64 KiB chunks or one PQsendCopyData per line,
// and COPY ... FROM LOCAL of a file through the bulk-load driver. One measurement per process.
//
//   zembra_write_driver pipeline "conninfo" rows
//   zembra_write_driver copy-chunks|copy-lines|copy-local "conninfo" file
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bench_measure.h"
#include "bench_write.h"
#include "bulkload/Bulkload.h"
#include "zembra_client.h"

namespace {

// Executions per sync. Up to two batches can be uncollected at once, so as many as 2000 results
// may be waiting on the connection.
constexpr int kBatch = 1000;

// Returns false so that callers can print and leave in one statement. The text comes from the
// connection, not from a result, which lets callers free their result first.
bool fail(PGconn *conn, const char *what)
{
    fprintf(stderr, "%s: %s", what, PQerrorText(conn));
    return false;
}

// Collects one batch's results: each execution's, then its sync's.
bool collectBatch(PGconn *conn, int executions)
{
    // The bound is inclusive because the sync adds one result: a batch of 1000 reads 1001, and
    // only the last must be PGRES_PIPELINE_SYNC.
    for (int i = 0; i <= executions; ++i) {
        PGqueryResult *res = PQpipelineResult(conn);
        ExecStatusType status = PQgetResultStatus(res);
        PQfreeResult(res);
        if (status != (i < executions ? PGRES_COMMAND_OK : PGRES_PIPELINE_SYNC))
            return fail(conn, "pipelined insert");
    }
    return true;
}

// Batches of kBatch executions with one sync each; one batch stays in flight while the one
// before it is collected.
bool pipelineInserts(PGconn *conn, long rows)
{
    // Prepared before the measurement starts and before pipeline mode is entered, so its cost is
    // not counted and its result is read directly.
    PGqueryResult *prepared = PQprepareStatement(conn, "ins", bench::kInsertStatement, 0, nullptr);
    bool ok = PQgetResultStatus(prepared) == PGRES_COMMAND_OK;
    PQfreeResult(prepared);
    if (!ok)
        return fail(conn, "prepare");
    bench::Measurement measurement;
    if (!PQenterPipelineMode(conn))
        return fail(conn, "pipeline mode");
    // Size of the batch that is synced but not yet collected; 0 means there is none.
    int inFlight = 0;
    for (long i = 0; i < rows;) {
        int batch = 0;
        for (; batch < kBatch && i < rows; ++batch, ++i) {
            // The values array points into this row, so both last only for this iteration.
            bench::WriteRow row(i);
            const char *values[] = {row.value[0], row.value[1], row.value[2]};
            if (!PQpipelineExecPrepared(conn, "ins", 3, nullptr, values, row.length, nullptr, 0))
                return fail(conn, "queue");
        }
        if (!PQpipelineSync(conn))
            return fail(conn, "sync");
        // Collects the previous batch, not the one just synced. With 2500 rows, the first pass
        // collects nothing, the second collects 1000, the third collects 1000, and the last 500
        // are left for after the loop.
        if (inFlight > 0 && !collectBatch(conn, inFlight))
            return false;
        inFlight = batch;
    }
    // The final batch has no successor to trigger its collection. With zero rows nothing was sent,
    // so nothing is read.
    if (inFlight > 0 && !collectBatch(conn, inFlight))
        return false;
    if (!PQexitPipelineMode(conn))
        return fail(conn, "leaving pipeline mode");
    measurement.finish();
    measurement.report(rows);
    return true;
}

bool startCopy(PGconn *conn)
{
    PGqueryResult *res = PQexec(conn, "COPY bench FROM STDIN");
    bool ok = PQgetResultStatus(res) == PGRES_COPY_IN;
    PQfreeResult(res);
    return ok || fail(conn, "COPY");
}

// Sets *lines only on success, from the number after the five characters of "COPY " in the command
// tag: "COPY 1000" gives 1000.
bool endCopy(PGconn *conn, long long *lines)
{
    PGqueryResult *final = nullptr;
    if (PQcopyDone(conn, &final) != 0)
        return fail(conn, "end of COPY");
    *lines = atoll(PQcommandTag(final) + 5);
    PQfreeResult(final);
    return true;
}

bool copyFile(PGconn *conn, const char *path, bool perLine)
{
    // Reading and splitting happen before the measurement, so only the COPY itself is timed. The
    // lines are views into data, which must stay alive and unchanged until they are sent.
    std::string data = bench::readWholeFile(path);
    std::vector<std::string_view> lines;
    if (perLine)
        lines = bench::splitLines(data);
    bench::Measurement measurement;
    if (!startCopy(conn))
        return false;
    if (perLine) {
        for (std::string_view line : lines)
            if (PQsendCopyData(conn, line.data(), static_cast<int>(line.size())) != 1)
                return fail(conn, "COPY data");
    } else {
        // Chunks ignore line boundaries. A file of 150000 bytes goes out as 65536, 65536 and
        // 18928; an empty one sends no chunk.
        for (size_t at = 0; at < data.size(); at += 65536) {
            int size = static_cast<int>(std::min<size_t>(65536, data.size() - at));
            if (PQsendCopyData(conn, data.data() + at, size) != 1)
                return fail(conn, "COPY data");
        }
    }
    long long count = 0;
    if (!endCopy(conn, &count))
        return false;
    measurement.finish();
    measurement.report(static_cast<long>(count), static_cast<long long>(data.size()));
    return true;
}

bool copyLocal(PGconn *conn, const char *path)
{
    // Checked before any statement is sent; the size is also needed for the report.
    struct stat status;
    if (stat(path, &status) != 0) {
        perror(path);
        return false;
    }
    std::string statement = std::string("COPY bench FROM LOCAL '") + path + "'";
    bench::Measurement measurement;
    PGqueryResult *first = PQexec(conn, statement.c_str());
    // Stays -1 when the load throws or yields no final result, which keeps failure distinct from a
    // successful load of 0 rows.
    long rows = -1;
    try {
        // Thrown rather than returned, so this failure also reaches the release of first below the
        // handlers.
        if (PQgetResultStatus(first) != PGRES_COPY_MESSAGE)
            throw std::runtime_error(std::string("no load request: ") + PQerrorText(conn));
        StdioLoadSource source;
        Protocol::Bulkload load(source, conn);
        load.answerVerifyRequest(PQcopyMessageLength(first));
        load.loadFiles(conn);
        PGqueryResult *final = load.takeFinalResult();
        if (final != nullptr)
            rows = atol(PQcommandTag(final) + 5);
        PQfreeResult(final);
    } catch (const ClientException &e) {
        fprintf(stderr, "load failed: %s\n", e.what());
    } catch (const ServerException &e) {
        fprintf(stderr, "load failed: %s", PQgetResultErrorText(e.result));
        // The exception carries a result that this handler has to free; first is released
        // separately.
        PQfreeResult(e.result);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
    }
    PQfreeResult(first);
    measurement.finish();
    if (rows < 0)
        return false;
    measurement.report(rows, static_cast<long long>(status.st_size));
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s pipeline|copy-chunks|copy-lines|copy-local conninfo rows|file\n",
                argv[0]);
        return 2;
    }
    PGconn *conn = PQopen(argv[2]);
    if (PQconnectionState(conn) != CONN_READY) {
        fprintf(stderr, "connect failed: %s", PQerrorText(conn));
        return 1;
    }
    // The mode is looked at only after connecting, so even an unknown one needs a reachable
    // server. Each branch sets ok and falls through to the shared disconnect.
    bool ok;
    if (strcmp(argv[1], "pipeline") == 0)
        ok = pipelineInserts(conn, atol(argv[3]));
    else if (strcmp(argv[1], "copy-chunks") == 0 || strcmp(argv[1], "copy-lines") == 0)
        ok = copyFile(conn, argv[3], strcmp(argv[1], "copy-lines") == 0);
    else if (strcmp(argv[1], "copy-local") == 0)
        ok = copyLocal(conn, argv[3]);
    else {
        fprintf(stderr, "unknown mode %s\n", argv[1]);
        ok = false;
    }
    PQdisconnect(conn);
    return ok ? 0 : 1;
}
