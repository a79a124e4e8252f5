// Writes the seed corpus of the fuzz harnesses: the valid server streams of the robustness
// tests with the set-up bytes each harness reads first, and a few connection strings,
// service files and password files. Usage: fuzz_seeds <corpus directory>.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "bulkload/bulkload_driver.h"
#include "client/protocol/server_streams.h"

namespace {

// main sets this before the first seed call, and every seed path is built from it.
std::string root;
// One counter runs across all the harness directories, so no two seeds share a number and the
// numbering within one directory can have gaps.
int written = 0;

// The mkdir result is ignored because the directory already exists from the second seed of a
// harness on. mkdir makes one level only, so root must exist first.
void seed(const char *harness, const std::string &bytes)
{
    std::string dir = root + "/" + harness;
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/seed-" + std::to_string(written++);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string prefix(int a, int b)
{
    return std::string{static_cast<char>(a), static_cast<char>(b)};
}

// The index, 0 to 5, goes into the top three bits of a dispatch seed's first byte, which leaves 6
// and 7 to mark function calls and authentication. An unlisted kind counts as KIND_SIMPLE.
int kindIndex(int kind)
{
    static const int kinds[] = {KIND_SIMPLE, KIND_EXTENDED, KIND_PREPARE,
                                KIND_DESCRIBE, KIND_BULK_LOAD, KIND_INFO_REQUEST};
    for (int i = 0; i < 6; ++i)
        if (kinds[i] == kind)
            return i;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    mkdir(root.c_str(), 0755);

    for (unsigned minor = 0; minor <= 6; ++minor) {
        for (const robust::NamedStream &s : robust::dispatcherStreams(0x30000 + minor)) {
            for (int mode = 0; mode < 4; ++mode) {
                int flags = s.copyOut ? 4 : (s.queryKind == KIND_INFO_REQUEST ? 6 : 0);
                // Bits 0-2 hold the minor version, 3-4 the mode and 5-7 the kind. Minor 3, mode 2
                // and KIND_BULK_LOAD (index 4) give 3 | 16 | 128 = 0x93.
                int first = static_cast<int>(minor) | (mode << 3) | (kindIndex(s.queryKind) << 5);
                seed("fuzz_dispatch", prefix(first, flags) + s.bytes);
            }
        }
    }
    for (const auto &s : robust::authenticationStreams()) {
        // 0xe0 >> 5 is 7, the authentication branch. The second byte 14 gives protocol 0x30000 (14
        // % 7 = 0) with a password known (bit 8); the 3 below gives 0x30003 without one.
        seed("fuzz_dispatch", prefix(0xe0, 6 | 8) + s.second);
        seed("fuzz_dispatch", prefix(0xe0, 3) + s.second);
    }

    // 0xc0 >> 5 is 6, the function-call branch. The second byte's low bit must agree with the
    // answer: 6 asks for bytes at 0x30006, 7 for an integer at 0x30000.
    for (int integer = 0; integer < 2; ++integer)
        seed("fuzz_dispatch", prefix(0xc0, 6 + integer) + robust::functionAnswer(integer != 0));

    for (int mode = 0; mode < 3; ++mode)
        seed("fuzz_bulkload", std::string(1, static_cast<char>(mode)) +
                                  robust::bulkLoadStream(robust::kBulkDir, mode == 1));

    const char *strings[] = {
        "host=localhost port=5433 dbname='my db' user=alice password='it\\'s'",
        "hostaddr=127.0.0.1 sslmode=require connect_timeout=5 requiressl=1",
        "service=svc preferred_address_family=ipv6 options='-c geqo=off' krbsrvname=z",
        "host= port='' dbname = x",
    };
    // The zero selector is built by count, since a "\0" literal would convert to an empty string.
    for (const char *s : strings)
        seed("fuzz_conninfo", std::string(1, '\0') + s);
    seed("fuzz_conninfo", std::string(1, '\1') +
                              "# comment\n[other]\nhost=x\n[svc]\nhost=db\nport=1\nuser=bob\n");
    seed("fuzz_conninfo", std::string(1, '\2') +
                              "*:*:*:*:star\nlocalhost:5433:db:alice:secret\nd\\:b:x\n");
    // The NUL is appended separately for the same reason; the harness splits there into the field
    // and the wanted text.
    seed("fuzz_conninfo", std::string(1, '\3') + "lo\\:cal:rest" + std::string(1, '\0') + "lo:cal");
    printf("%d seeds in %s\n", written, root.c_str());
    return 0;
}
