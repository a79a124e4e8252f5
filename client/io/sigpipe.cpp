// The per-thread SIGPIPE guard around writes that cannot say MSG_NOSIGNAL themselves (TLS
// writes): SIGPIPE is blocked for the write, and one it raised is consumed before the mask
// is restored, so the process never sees it.
#include "io/sigpipe.h"

#include <pthread.h>

#include <cerrno>

int pqSuppressSigpipe(sigset_t *savedMask, bool *sigpipePending) {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    if (int failure = pthread_sigmask(SIG_BLOCK, &sigpipe, savedMask); failure != 0) {
        errno = failure;  // callers classify a failed write by errno
        return -1;
    }

    // A SIGPIPE that was pending before must not be consumed on release: it is not ours.
    if (sigismember(savedMask, SIGPIPE)) {
        sigset_t pending;
        if (sigpending(&pending) != 0) return -1;
        *sigpipePending = sigismember(&pending, SIGPIPE) == 1;
    } else {
        *sigpipePending = false;
    }
    return 0;
}

void pqReleaseSigpipe(const sigset_t *savedMask, bool sigpipePending, bool gotBrokenPipe) {
    int savedErrno = errno;
    if (gotBrokenPipe && !sigpipePending) {
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t sigpipe;
            sigemptyset(&sigpipe);
            sigaddset(&sigpipe, SIGPIPE);
            int signal;
            sigwait(&sigpipe, &signal);
        }
    }
    pthread_sigmask(SIG_SETMASK, savedMask, nullptr);
    errno = savedErrno;
}
