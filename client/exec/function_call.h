// The function-call exchange behind PQfn: sends the call and waits for its answer, which
// pqParseFunctionAnswer takes from the input as it arrives.
#pragma once

#include "zembra_client.h"

struct PGconn;

// Sends the call and reads the answer until ready-for-query; the result, or NULL when the
// call could not be sent.
[[nodiscard]] PGqueryResult *pqRunFunctionCall(PGconn *conn, int functionId, void *resultBuffer,
                                 int *resultLength, int resultIsInteger,
                                 const FunctionArg *args, int argCount);

// Where the answer to one call goes while it is parsed.
struct FunctionAnswer {
    void *resultBuffer;
    int *resultLength;
    int resultIsInteger;
    ExecStatusType status;  // PGRES_FATAL_ERROR until a function result arrives
};

// Parses the answer messages buffered so far, without waiting: 1 when the answer has ended
// (at ready-for-query, an unexpected message or lost synchronization), with its result in
// *out; 0 when more input is needed.
[[nodiscard]] int pqParseFunctionAnswer(PGconn *conn, FunctionAnswer *answer, PGqueryResult **out);
