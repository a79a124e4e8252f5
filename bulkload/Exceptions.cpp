// ClientException: where a bulk-load failure was raised, in which step, and its message.
#include "bulkload/Exceptions.h"

#include <cstring>
#include <utility>

ClientException::ClientException(const char *unit, int line, const char *operation,
                                 std::string message)
    : line_(line), operation_(operation), message_(std::move(message))
{
    // The source unit by its file name, without the build's directories.
    const char *slash = strrchr(unit, '/');
    unit_ = slash != nullptr ? slash + 1 : unit;
}

ClientException::~ClientException() = default;

const char *ClientException::what() const noexcept
{
    return message_.c_str();
}
