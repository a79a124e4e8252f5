// The per-thread SIGPIPE guard (a system helper: no socket of its own).
#pragma once

#include <signal.h>

// Blocks SIGPIPE in the calling thread, saving the previous mask in *savedMask and whether a
// SIGPIPE was already pending in *sigpipePending. 0, or -1 on failure (errno set).
[[nodiscard]] int pqSuppressSigpipe(sigset_t *savedMask, bool *sigpipePending);
// When the guarded operation saw a broken pipe and no SIGPIPE was pending before, consumes
// the SIGPIPE it raised; then restores the mask. errno is preserved.
void pqReleaseSigpipe(const sigset_t *savedMask, bool sigpipePending, bool gotBrokenPipe);
