// The COPY data calls: sending CopyData, ending or aborting a COPY IN, collecting its final
// result, and reading COPY data the server sends. The public calls are in zembra_client.h;
// the exchange that ends a COPY (pqFinishCopyExchange) is declared with the message readers in
// protocol/dispatch.h, since the readers there share its state rules.
#pragma once

#include "zembra_client.h"

struct PGconn;

// The reason a new synchronous command gives when it aborts an open COPY IN.
inline constexpr const char *kCopyTerminatedByExec = "COPY terminated by new PQexec";
