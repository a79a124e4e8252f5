// The stdio load source: files the driver opened, and a stdio stream for LOCAL STDIN. Each
// call fills the chunk buffer's free room with one fread, so a chunk never grows.
#include "bulkload/LoadSource.h"

#include <cerrno>
#include <string>

#include "core/sys_helpers.h"

LoadSource::~LoadSource() = default;

namespace {

void fillFrom(FILE *stream, Protocol::ByteBuffer &buffer, const char *operation,
              const char *failure)
{
    uint64_t room = buffer.getCapacity() - buffer.getLength();
    if (room == 0)
        return;
    char *target = buffer.writePointer(room);
    size_t got = fread(target, 1, room, stream);
    buffer.written(got);
    if (ferror(stream)) {
        char text[256];
        BULKLOAD_THROW(operation, std::string(failure) + ": " +
                                      pqSystemErrorText(errno, text, sizeof text));
    }
}

}  // namespace

void StdioLoadSource::readFileChunk(FILE *file, Protocol::ByteBuffer &buffer)
{
    fillFrom(file, buffer, "readFileChunk", "Could not read from file");
}

void StdioLoadSource::readStdinChunk(Protocol::ByteBuffer &buffer)
{
    fillFrom(input, buffer, "readStdinChunk", "Could not read from standard input");
}

bool StdioLoadSource::atEndOfInput()
{
    return feof(input) != 0;
}
