// The library's own version, as text and as a number. The numbers come from the build (the
// project version in the top-level CMakeLists.txt, the one place the version is written).
#include "zembra_client.h"

#if !defined(ZEMBRA_VERSION_MAJOR) || !defined(ZEMBRA_VERSION_MINOR) || \
    !defined(ZEMBRA_VERSION_PATCH)
#error "the build defines ZEMBRA_VERSION_MAJOR, ZEMBRA_VERSION_MINOR and ZEMBRA_VERSION_PATCH"
#endif

#define ZEMBRA_STRINGIFY_(x) #x
#define ZEMBRA_STRINGIFY(x) ZEMBRA_STRINGIFY_(x)

static_assert(ZEMBRA_VERSION_MINOR < 100 && ZEMBRA_VERSION_PATCH < 100,
              "minor and patch must fit two decimal digits of the version number");

extern "C" {

const char *PQlibraryVersion(void) {
    return ZEMBRA_STRINGIFY(ZEMBRA_VERSION_MAJOR) "." ZEMBRA_STRINGIFY(
        ZEMBRA_VERSION_MINOR) "." ZEMBRA_STRINGIFY(ZEMBRA_VERSION_PATCH);
}

int PQlibraryVersionNumber(void) {
    return ZEMBRA_VERSION_MAJOR * 10000 + ZEMBRA_VERSION_MINOR * 100 + ZEMBRA_VERSION_PATCH;
}

}  // extern "C"
