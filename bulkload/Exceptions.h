// The two exceptions of the bulk-load classes, the one part of the client that throws. A
// ClientException is a failure found on this side (a file, a malformed or refused server
// message, the connection); a ServerException carries the error result the server sent.
// Nothing here crosses the C API: callers of Protocol::Bulkload catch both.
#pragma once

#include <exception>
#include <string>

#include "zembra_client.h"

class ClientException : public std::exception {
  public:
    // unit and line: where it was raised; operation: the driver step that failed.
    ClientException(const char *unit, int line, const char *operation, std::string message);
    ~ClientException() override;
    const char *what() const noexcept override;

    const std::string &unit() const { return unit_; }
    int line() const { return line_; }
    const std::string &operation() const { return operation_; }
    const std::string &message() const { return message_; }

  private:
    std::string unit_;
    int line_;
    std::string operation_;
    std::string message_;
};

// The server's error during a load. result has status PGRES_FATAL_ERROR; whoever catches the
// exception owns it and releases it with PQfreeResult.
class ServerException {
  public:
    explicit ServerException(PGqueryResult *result) : result(result) {}
    PGqueryResult *result;
};

// Raises a ClientException that names this source line and the failing operation.
#define BULKLOAD_THROW(operation, message) \
    throw ClientException(__FILE__, __LINE__, (operation), (message))

namespace Protocol {
using ::ClientException;
using ::ServerException;
}  // namespace Protocol
