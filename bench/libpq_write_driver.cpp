// Write comparison driver for the installed PostgreSQL client library against row_sender
// (protocol 3.0), as a baseline only: executemany of N rows with one PQexecPrepared per row or
// in pipeline mode, and COPY FROM STDIN of a file with one PQputCopyData per line. One
// measurement per process.
//
//   libpq_write_driver per-row|pipeline "conninfo" rows
//   libpq_write_driver copy-lines "conninfo" file
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_measure.h"
#include "bench_write.h"

namespace {

// Rows queued before each sync. pipeline() reads one batch behind, so at most two batches, 2000
// executions, are outstanding at once.
constexpr int kBatch = 1000;

// The result is a constant false, so that a caller can report and leave in one return statement.
// libpq ends its message with a newline, hence none in the format.
bool fail(PGconn *conn, const char *what)
{
    fprintf(stderr, "%s: %s", what, PQerrorMessage(conn));
    return false;
}

// Creates the statement "ins" that perRow() and pipeline() execute by name. Both call it before
// their Measurement starts, so preparing is not timed.
bool prepare(PGconn *conn)
{
    PGresult *res = PQprepare(conn, "ins", bench::kInsertStatementPg, 3, nullptr);
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    return ok || fail(conn, "prepare");
}

bool perRow(PGconn *conn, long rows)
{
    if (!prepare(conn))
        return false;
    bench::Measurement measurement;
    for (long i = 0; i < rows; ++i) {
        bench::WriteRow row(i);
        const char *values[] = {row.value[0], row.value[1], row.value[2]};
        // With null formats every parameter is sent as text, so libpq takes each value up to its
        // NUL and ignores the lengths.
        PGresult *res = PQexecPrepared(conn, "ins", 3, values, row.length, nullptr, 0);
        bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        if (!ok)
            return fail(conn, "insert");
    }
    measurement.finish();
    measurement.report(rows);
    return true;
}

// Reads the answers to one synced batch, in the order sent; executions must equal the number of
// rows queued before that sync.
bool collectBatch(PGconn *conn, int executions)
{
    for (int i = 0; i < executions; ++i) {
        PGresult *res = PQgetResult(conn);
        bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        // A null result closes each execution's answer. It has to be consumed here, or the next
        // turn would take it for the next row's result.
        if (!ok || PQgetResult(conn) != nullptr)
            return fail(conn, "pipelined insert");
    }
    // Unlike an execution, the sync result has no null after it.
    PGresult *sync = PQgetResult(conn);
    bool ok = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    return ok || fail(conn, "sync");
}

bool pipeline(PGconn *conn, long rows)
{
    if (!prepare(conn))
        return false;
    bench::Measurement measurement;
    if (!PQenterPipelineMode(conn))
        return fail(conn, "pipeline mode");
    int inFlight = 0;
    // The inner loop advances i. For 2500 rows the batches are 1000, 1000 and 500.
    for (long i = 0; i < rows;) {
        int batch = 0;
        for (; batch < kBatch && i < rows; ++batch, ++i) {
            bench::WriteRow row(i);
            const char *values[] = {row.value[0], row.value[1], row.value[2]};
            if (!PQsendQueryPrepared(conn, "ins", 3, values, row.length, nullptr, 0))
                return fail(conn, "queue");
        }
        if (!PQpipelineSync(conn))
            return fail(conn, "sync");
        // The batch before this one is read only now, after the new one is queued and synced, so
        // the client need not wait out a round trip between batches.
        if (inFlight > 0 && !collectBatch(conn, inFlight))
            return false;
        inFlight = batch;
    }
    // The last batch is still unread here. With zero rows no sync was sent, so there is nothing to
    // collect.
    if (inFlight > 0 && !collectBatch(conn, inFlight))
        return false;
    // libpq refuses to leave pipeline mode while results are pending, so this must follow the last
    // collectBatch().
    if (!PQexitPipelineMode(conn))
        return fail(conn, "leaving pipeline mode");
    measurement.finish();
    measurement.report(rows);
    return true;
}

bool copyLines(PGconn *conn, const char *path)
{
    std::string data = bench::readWholeFile(path);
    // The lines are views into data, which must stay alive and unchanged until the last one is
    // sent.
    std::vector<std::string_view> lines = bench::splitLines(data);
    bench::Measurement measurement;
    PGresult *res = PQexec(conn, "COPY bench FROM STDIN");
    bool ok = PQresultStatus(res) == PGRES_COPY_IN;
    PQclear(res);
    if (!ok)
        return fail(conn, "COPY");
    for (std::string_view line : lines)
        if (PQputCopyData(conn, line.data(), static_cast<int>(line.size())) != 1)
            return fail(conn, "COPY data");
    // A null message ends the COPY normally; a text here would make the server fail it.
    if (PQputCopyEnd(conn, nullptr) != 1)
        return fail(conn, "end of COPY");
    res = PQgetResult(conn);
    ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    // The row count comes from the server's command tag, "COPY 5" giving 5. The string belongs to
    // res, so it is converted before PQclear.
    long count = ok ? atol(PQcmdTuples(res)) : 0;
    PQclear(res);
    if (!ok)
        return fail(conn, "COPY result");
    // Reading up to the null result completes the command and leaves the connection idle.
    while ((res = PQgetResult(conn)) != nullptr)
        PQclear(res);
    measurement.finish();
    measurement.report(count, static_cast<long long>(data.size()));
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s per-row|pipeline|copy-lines conninfo rows|file\n", argv[0]);
        return 2;
    }
    PGconn *conn = PQconnectdb(argv[2]);
    if (PQstatus(conn) != CONNECTION_OK) {
        fprintf(stderr, "connect failed: %s", PQerrorMessage(conn));
        return 1;
    }
    bool ok;
    if (strcmp(argv[1], "per-row") == 0)
        ok = perRow(conn, atol(argv[3]));
    else if (strcmp(argv[1], "pipeline") == 0)
        ok = pipeline(conn, atol(argv[3]));
    else if (strcmp(argv[1], "copy-lines") == 0)
        ok = copyLines(conn, argv[3]);
    else {
        fprintf(stderr, "unknown mode %s\n", argv[1]);
        ok = false;
    }
    PQfinish(conn);
    return ok ? 0 : 1;
}
