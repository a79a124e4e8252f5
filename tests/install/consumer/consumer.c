/*
 * A program built outside the source tree against an installed library (through pkg-config
 * or CMake's find_package). It checks the library's version against the package's, then
 * connects (server from ZEMSH_HOST and ZEMSH_PORT) and prints the rows of one query.
 * Usage: consumer EXPECTED_VERSION
 */
#include <stdio.h>
#include <string.h>

#include <zembra_client.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer EXPECTED_VERSION\n");
        return 2;
    }
    int major = 0, minor = 0, patch = 0;
    if (sscanf(argv[1], "%d.%d.%d", &major, &minor, &patch) != 3) {
        fprintf(stderr, "not a version: %s\n", argv[1]);
        return 2;
    }
    if (strcmp(PQlibraryVersion(), argv[1]) != 0 ||
        PQlibraryVersionNumber() != major * 10000 + minor * 100 + patch) {
        fprintf(stderr, "library version %s (%d), package version %s\n", PQlibraryVersion(),
                PQlibraryVersionNumber(), argv[1]);
        return 1;
    }
    printf("library %s\n", PQlibraryVersion());

    PGconn *conn = PQopen("dbname=shop user=alice sslmode=disable");
    if (PQconnectionState(conn) != CONN_READY) {
        fprintf(stderr, "connection failed: %s", PQerrorText(conn));
        PQdisconnect(conn);
        return 1;
    }
    PGqueryResult *res = PQexec(conn, "select id, name from items order by id");
    int status = 1;
    if (PQgetResultStatus(res) == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQrowCount(res); row++)
            printf("%s %s\n", PQvalue(res, row, 0),
                   PQvalueIsNull(res, row, 1) ? "NULL" : PQvalue(res, row, 1));
        status = 0;
    } else {
        fprintf(stderr, "query failed: %s", PQerrorText(conn));
    }
    PQfreeResult(res);
    PQdisconnect(conn);
    return status;
}
