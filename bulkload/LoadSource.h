// Where the data of a COPY LOCAL load comes from. The creator of a Protocol::Bulkload supplies
// a LoadSource; the driver opens the files the server asks for and lets the source fill its
// chunk buffer from them, or from the standard-input stream of a LOCAL STDIN load. How much
// one call reads is the source's choice; an empty buffer after a call means end of input.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bulkload/ByteBuffer.h"

class LoadSource {
  public:
    virtual ~LoadSource();
    // Appends the next piece of file to buffer; leaves it empty at end of file.
    virtual void readFileChunk(FILE *file, Protocol::ByteBuffer &buffer) = 0;
    // The same for the standard-input stream.
    virtual void readStdinChunk(Protocol::ByteBuffer &buffer) = 0;
    // True once the standard-input stream is exhausted.
    virtual bool atEndOfInput() = 0;
};

// Plain files, and a stdio stream (standard input by default) for LOCAL STDIN. Each call
// fills the buffer's free room, so the buffer never grows. A read error throws
// ClientException ("Could not read from file" / "Could not read from standard input").
class StdioLoadSource : public LoadSource {
  public:
    explicit StdioLoadSource(FILE *input = stdin) : input(input) {}
    void readFileChunk(FILE *file, Protocol::ByteBuffer &buffer) override;
    void readStdinChunk(Protocol::ByteBuffer &buffer) override;
    bool atEndOfInput() override;

  private:
    FILE *input;
};

namespace Protocol {
using ::LoadSource;
using ::StdioLoadSource;
}  // namespace Protocol
