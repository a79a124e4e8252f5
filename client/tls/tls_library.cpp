// Process-wide set-up of the TLS library: the thread id and locking callbacks with their array
// of mutexes (created once, never freed), and the library initialisation with its error
// strings. Current library versions lock internally and ignore the callbacks; they are still
// registered so that the same code serves builds that need them.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <new>

#include "tls/tls.h"

#ifndef CRYPTO_LOCK
#define CRYPTO_LOCK 1
#endif

namespace {

pthread_mutex_t tlsInitMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t *tlsLockArray = nullptr;
int tlsLockCount = 0;

}  // namespace

unsigned long tlsThreadIdHook(void) { return static_cast<unsigned long>(pthread_self()); }

void tlsLockingHook(int mode, int index, const char *, int) {
    if (tlsLockArray == nullptr || index < 0 || index >= tlsLockCount) return;
    if (mode & CRYPTO_LOCK)
        pthread_mutex_lock(&tlsLockArray[index]);
    else
        pthread_mutex_unlock(&tlsLockArray[index]);
}

int pqTlsInitLibrary(PGconn *) {
    pthread_mutex_lock(&tlsInitMutex);
    if (tlsLockArray == nullptr) {
        CRYPTO_set_id_callback(tlsThreadIdHook);
        int count = CRYPTO_num_locks();
        if (count < 1) count = 1;
        pthread_mutex_t *locks = new (std::nothrow) pthread_mutex_t[count];
        if (locks == nullptr) {
            pthread_mutex_unlock(&tlsInitMutex);
            return -1;
        }
        for (int i = 0; i < count; i++) pthread_mutex_init(&locks[i], nullptr);
        tlsLockCount = count;
        tlsLockArray = locks;
        CRYPTO_set_locking_callback(tlsLockingHook);
    }
    // Both are safe to repeat.
    SSL_library_init();
    SSL_load_error_strings();
    pthread_mutex_unlock(&tlsInitMutex);
    return 0;
}
