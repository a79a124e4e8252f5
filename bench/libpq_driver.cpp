// Comparison driver: the installed PostgreSQL client library's PQexec of the prepared answer
// from row_sender (protocol 3.0). One measurement per process.
//
//   libpq_driver "host=127.0.0.1 port=P ..." expected_rows
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_measure.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s conninfo expected_rows\n", argv[0]);
        return 2;
    }
    long expected = atol(argv[2]);
    PGconn *conn = PQconnectdb(argv[1]);
    if (PQstatus(conn) != CONNECTION_OK) {
        fprintf(stderr, "connect failed: %s", PQerrorMessage(conn));
        return 1;
    }
    bench::Measurement measurement;
    PGresult *res = PQexec(conn, "select * from bench");
    measurement.finish();
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != expected ||
        PQnfields(res) != 5) {
        fprintf(stderr, "unexpected result: %s %s", PQresStatus(PQresultStatus(res)),
                PQerrorMessage(conn));
        return 1;
    }
    // The last row's text column proves the values arrived whole.
    std::string label(32, '\0');
    label.resize(static_cast<size_t>(snprintf(label.data(), label.size(), "label-%014ld", expected - 1)));
    if (std::strcmp(PQgetvalue(res, static_cast<int>(expected - 1), 2), label.c_str()) != 0) {
        fprintf(stderr, "unexpected value in the last row\n");
        return 1;
    }
    measurement.report(PQntuples(res));
    PQclear(res);
    PQfinish(conn);
    return 0;
}
