// The installed bulk-load headers compile on their own ("bulkload/..." and "zembra_client.h"
// resolve from the one include folder) and the classes link from the static archive.
#include <bulkload/Bulkload.h>

#include <cstdio>

int main() {
    Protocol::ByteBuffer buffer(16, 64);
    char *room = buffer.writePointer(5);
    for (int i = 0; i < 5; i++) room[i] = "bytes"[i];
    buffer.written(5);
    try {
        buffer.reserve(1000);
        std::puts("bulk-load classes: capacity limit not enforced");
        return 1;
    } catch (const ClientException &) {
    }
    std::printf("bulk-load classes: %llu bytes buffered\n",
                static_cast<unsigned long long>(buffer.getAvailable()));
    return 0;
}
