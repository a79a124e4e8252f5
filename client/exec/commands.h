// Command submission and result retrieval: the calls that put commands on the wire and hand
// out the results the protocol parser builds.
#pragma once

struct PGconn;

// After a failed send: reads whatever the server still delivers and parses it, so that an
// error message it sent before the failure becomes the current result.
void pqDrainAfterFailure(PGconn *conn);
