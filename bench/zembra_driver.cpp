// Comparison driver: this library's PQexec of the prepared answer from row_sender (protocol
// 3.6, this server's type ids). One measurement per process.
//
//   zembra_driver "host=127.0.0.1 port=P ..." expected_rows
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_measure.h"
#include "zembra_client.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s conninfo expected_rows\n", argv[0]);
        return 2;
    }
    long expected = atol(argv[2]);
    PGconn *conn = PQopen(argv[1]);
    if (PQconnectionState(conn) != CONN_READY) {
        fprintf(stderr, "connect failed: %s", PQerrorText(conn));
        return 1;
    }
    bench::Measurement measurement;
    PGqueryResult *res = PQexec(conn, "select * from bench");
    measurement.finish();
    if (PQgetResultStatus(res) != PGRES_TUPLES_OK || PQrowCount(res) != expected ||
        PQcolumnCount(res) != 5) {
        fprintf(stderr, "unexpected result: %s %s", PQstatusName(PQgetResultStatus(res)),
                PQerrorText(conn));
        return 1;
    }
    // The last row's text column proves the values arrived whole.
    std::string label(32, '\0');
    label.resize(static_cast<size_t>(snprintf(label.data(), label.size(), "label-%014ld", expected - 1)));
    if (std::strcmp(PQvalue(res, static_cast<int>(expected - 1), 2), label.c_str()) != 0) {
        fprintf(stderr, "unexpected value in the last row\n");
        return 1;
    }
    measurement.report(PQrowCount(res));
    PQfreeResult(res);
    PQdisconnect(conn);
    return 0;
}
