// A fresh connection object whose socket is the non-blocking end of a local socket pair, the
// test playing the server on the other end. Shared by the drivers that the robustness tests
// and the fuzz harnesses run (no GoogleTest here).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include "core/conn.h"
#include "connect/connection.h"

namespace zembra_test {

// False when the object or the pair cannot be made; *conn may then still need freeing.
inline bool openSocketPairConnection(PGconn **conn, int *peer)
{
    *conn = pqNewConnection();
    int fds[2];
    if (*conn == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    (*conn)->socketFd = fds[0];
    *peer = fds[1];
    return true;
}

}  // namespace zembra_test
