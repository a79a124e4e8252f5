// The connection object's lifecycle, accessors and the process-wide lock hook. The creation,
// close and free routines land here with the connection-object code.
#pragma once

#include "zembra_client.h"

// Process-wide lock: called with 1 to acquire and 0 to release; pqDefaultLockHook (one
// static mutex) unless PQsetLockHook replaced it.
extern PQlockHook globalLockHook;
void pqDefaultLockHook(int acquire);
