// PROVISIONAL: stands in for the command layer's pqDrainAfterFailure until command submission
// lands (delete this file then). Used by the function-call exchange.
#include "exec/commands.h"
#include "protocol/dispatch.h"
#include "protocol/socket_io.h"

void pqDrainAfterFailure(PGconn *conn)
{
    while (pqReceive(conn) > 0) {
    }
    pqHandleInput(conn);
}
