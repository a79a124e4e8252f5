// The process-wide lock hook and its default: one static mutex.
#include "core/lock_hook.h"

#include <pthread.h>

namespace {

pthread_mutex_t processLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void pqDefaultLockHook(int acquire) {
    if (acquire)
        pthread_mutex_lock(&processLock);
    else
        pthread_mutex_unlock(&processLock);
}

PQlockHook globalLockHook = pqDefaultLockHook;

PQ_EXPORT PQlockHook PQsetLockHook(PQlockHook hook) {
    PQlockHook previous = globalLockHook;
    globalLockHook = hook != nullptr ? hook : pqDefaultLockHook;
    return previous;
}
