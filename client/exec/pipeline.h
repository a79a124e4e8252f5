// Pipeline mode: executions queued without waiting for their answers, sync points, and the
// results handed out in queue order (the public calls are in zembra_client.h). These are the
// hooks the rest of the library needs.
#pragma once

struct PGconn;

// Leaves pipeline mode at once, dropping whatever was queued (the connection is closed or
// freed).
void pqDropPipeline(PGconn *conn);

// "command not allowed in pipeline mode\n": the other command calls while the mode is on.
void pqRefuseInPipelineMode(PGconn *conn);
