// PROVISIONAL: stands in for the lock hook until the connection-object code defines it in
// connection.cpp; delete this file then.
#include <mutex>

#include "connect/connection.h"

void pqDefaultLockHook(int acquire) {
    static std::mutex processLock;
    if (acquire) {
        processLock.lock();
    } else {
        processLock.unlock();
    }
}

PQlockHook globalLockHook = pqDefaultLockHook;
