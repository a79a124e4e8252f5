// PROVISIONAL: stands in for pqFreeRowBlocks until the data-row code defines it next to
// pqAcquireRowBlocks; until then nothing ever puts a set into rowBlocks. Delete this file then.
#include "connect/conn.h"
#include "protocol/dispatch.h"

void pqFreeRowBlocks(PGconn *conn) { conn->rowBlocks = nullptr; }
