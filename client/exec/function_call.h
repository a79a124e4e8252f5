// The function-call exchange behind PQfn: sends the call and waits for its answer.
#pragma once

#include "zembra_client.h"

struct PGconn;

// Sends the call and reads the answer until ready-for-query; the result, or NULL when the
// call could not be sent.
[[nodiscard]] PGqueryResult *pqRunFunctionCall(PGconn *conn, int functionId, void *resultBuffer,
                                 int *resultLength, int resultIsInteger,
                                 const FunctionArg *args, int argCount);
