// Owning handles for the objects of the public API, so that a test that stops at a failed
// assertion still disconnects and frees what it opened.
#pragma once

#include <memory>

#include "zembra_client.h"

namespace zembra_test {

struct ConnCloser {
    void operator()(PGconn *conn) const { PQdisconnect(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

struct ResultFreer {
    void operator()(PGqueryResult *result) const { PQfreeResult(result); }
};
using Result = std::unique_ptr<PGqueryResult, ResultFreer>;

struct HandleFreer {
    void operator()(CancelHandle *handle) const { PQfreeCancelHandle(handle); }
};
using Handle = std::unique_ptr<CancelHandle, HandleFreer>;

}  // namespace zembra_test
