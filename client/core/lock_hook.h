// The process-wide lock around the system calls that share process state (password-database
// lookups and the like); an application with its own locking replaces it with PQsetLockHook.
#pragma once

#include "zembra_client.h"

// Process-wide lock: called with 1 to acquire and 0 to release; pqDefaultLockHook (one
// static mutex) unless PQsetLockHook replaced it.
extern PQlockHook globalLockHook;
void pqDefaultLockHook(int acquire);
