// Temporary Diffie-Hellman parameters for the TLS context: per key length, a file under
// "~/.zemsh/" wins, then one of four built-in safe-prime groups (generator 2); any other length
// is generated on demand. Loaded parameters are cached for the life of the process.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bio.h>
#include <openssl/dh.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "core/no_throw.h"
#include "core/sys_helpers.h"
#include "tls/tls.h"

namespace {

// 512 bits: generated with "openssl dhparam -2 512".
const char dhGroup512[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MEYCQQCUZi0tSDmpI9GbzCAKYTQJzaIpTWo9o177JoBhWBzMI8COyTT+3kBb73ik\n"
    "6JJjUwiZmjs2OJQJYJhlvMq7wCxfAgEC\n"
    "-----END DH PARAMETERS-----\n";

// 1024 bits: generated with "openssl dhparam -2 1024".
const char dhGroup1024[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIGHAoGBAP4LpJrUdmJ5S3Ugz1WrRbRpF94UvVIchV/5tch6PX9K8+oKhq7lhETT\n"
    "MvjAspKn8leU3U3ppSu14Jj579nCaTjG8lMHb7WRb5qq0XOEASuVPd6EWzjELXbq\n"
    "yIQE02iA/dzZns8fCmfR99T6ZEzsmyafgjscnhNIx48LL4MdxAl3AgEC\n"
    "-----END DH PARAMETERS-----\n";

// 2048 bits: the RFC 3526 MODP group 14.
const char dhGroup2048[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA///////////JD9qiIWjCNMTGYouA3BzRKQJOCIpnzHQCC76mOxOb\n"
    "IlFKCHmONATd75UZs806QxswKwpt8l8UN0/hNW1tUcJF5IW1dmJefsb0TELppjft\n"
    "awv/XLb0Brft7jhr+1qJn6WunyQRfEsf5kkoZlHs5Fs9wgB8uKFjvwWY2kg2HFXT\n"
    "mmkWP6j9JM9fg2VdI9yjrZYcYvNWIIVSu57VKQdwlpZtZww1Tkq8mATxdGwIyhgh\n"
    "fDKQXkYuNs474553LBgOhgObJ4Oi7Aeij7XFXfBvTFLJ3ivL9pVYFxg5lUl86pVq\n"
    "5RXSJhiY+gUQFXKOWoqsqmj//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

// 4096 bits: the RFC 3526 MODP group 16.
const char dhGroup4096[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIICCAKCAgEA///////////JD9qiIWjCNMTGYouA3BzRKQJOCIpnzHQCC76mOxOb\n"
    "IlFKCHmONATd75UZs806QxswKwpt8l8UN0/hNW1tUcJF5IW1dmJefsb0TELppjft\n"
    "awv/XLb0Brft7jhr+1qJn6WunyQRfEsf5kkoZlHs5Fs9wgB8uKFjvwWY2kg2HFXT\n"
    "mmkWP6j9JM9fg2VdI9yjrZYcYvNWIIVSu57VKQdwlpZtZww1Tkq8mATxdGwIyhgh\n"
    "fDKQXkYuNs474553LBgOhgObJ4Oi7Aeij7XFXfBvTFLJ3ivL9pVYFxg5lUl86pVq\n"
    "5RXSJhiY+gUQFXKOWoqqxC2tMxcNBFB6M6hVIavfHLpk7PuFBFjb7wqK6nFXXQYM\n"
    "fbOXD4Wm4eTHq/WujNsJM9cejJTgSiVhnc7j0iYa0u5r8S/6BtmKCGTYdgJzPshq\n"
    "ZFIfKxgXeyAMu+EXV3phXWx3CYjAutlG4gjiT6B05asxQ9tb/OD9EI5LgtEgqSEI\n"
    "ARpyPBKnh+bXiHGaEL26WyaZwycYavTiPBqUaDS2FQvaJYPpyirUTOjbu8LbBN6O\n"
    "+S6O/BQfvsqmKHxZR05rwF2ZspZPoJDDoiM7oYZRW+ftH2EpcM7i16+4G912IXBI\n"
    "HNAGkSfVsFqpk7TqmI2P3cGG/7fckKbAj030Nck0BjGZ//////////8CAQI=\n"
    "-----END DH PARAMETERS-----\n";

// Slots for 512, 1024, 2048 and 4096 bits and one shared by every other length. The TLS
// library does not take ownership of what the callback returns, so everything handed out
// stays here for the rest of the process; generated parameters are kept per length, so a
// repeated request neither leaks nor pays for generation again.
struct DhCache {
    std::mutex lock;
    DH *fixed[4] = {nullptr, nullptr, nullptr, nullptr};
    DH *shared = nullptr;
    std::map<int, DH *> generated;
};

// Constructed in place on first use (nothing that could throw inside the TLS library's
// callback) and never destroyed: handed-out parameters must outlive us.
DhCache &dhCache() {
    alignas(DhCache) static unsigned char storage[sizeof(DhCache)];
    static DhCache *cache = new (storage) DhCache;
    return *cache;
}

int fixedSlot(int bits) {
    switch (bits) {
    case 512: return 0;
    case 1024: return 1;
    case 2048: return 2;
    case 4096: return 3;
    default: return -1;
    }
}

int dhBits(const DH *dh) { return DH_size(dh) * 8; }

}  // namespace

const char *pqBuiltinDhGroupText(int bits) {
    switch (bits) {
    case 512: return dhGroup512;
    case 1024: return dhGroup1024;
    case 2048: return dhGroup2048;
    case 4096: return dhGroup4096;
    default: return nullptr;
    }
}

DH *readBuiltinDhGroup(const char *text, size_t length) {
    if (text == nullptr) return nullptr;
    BIO *bio = BIO_new_mem_buf(text, static_cast<int>(length));
    if (bio == nullptr) return nullptr;
    DH *dh = PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return dh;
}

DH *readDhFile(int bits) {
    char home[1024];
    if (pqFindHomeDir(home, sizeof home) != 0) return nullptr;
    char path[1024];
    int length = snprintf(path, sizeof path, "%s/.zemsh/dh%d.pem", home, bits);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return nullptr;
    FILE *file = fopen(path, "r");
    if (file == nullptr) return nullptr;
    DH *dh = PEM_read_DHparams(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (dh == nullptr) return nullptr;
    if (dhBits(dh) < bits) {
        DH_free(dh);
        return nullptr;
    }
    int codes = 0;
    if (DH_check(dh, &codes) != 1 || (codes & DH_CHECK_P_NOT_PRIME) ||
        ((codes & DH_NOT_SUITABLE_GENERATOR) && (codes & DH_CHECK_P_NOT_SAFE_PRIME))) {
        DH_free(dh);
        return nullptr;
    }
    return dh;
}

namespace {

DH *dhParametersFor(int keyLength) {
    DhCache &cache = dhCache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        DH *candidate = nullptr;
        int slot = fixedSlot(keyLength);
        if (slot >= 0) {
            if (cache.fixed[slot] == nullptr) {
                cache.fixed[slot] = readDhFile(keyLength);
                if (cache.fixed[slot] == nullptr) {
                    const char *text = pqBuiltinDhGroupText(keyLength);
                    cache.fixed[slot] = readBuiltinDhGroup(text, strlen(text));
                }
            }
            candidate = cache.fixed[slot];
        } else {
            // The shared slot keeps whatever was loaded first, whatever length comes later.
            if (cache.shared == nullptr) cache.shared = readDhFile(keyLength);
            candidate = cache.shared;
        }
        if (candidate != nullptr && dhBits(candidate) >= keyLength) return candidate;
        auto found = cache.generated.find(keyLength);
        if (found != cache.generated.end()) return found->second;
    }

    // Generation of a safe prime can take long; do it without holding the cache.
    DH *fresh = DH_new();
    if (fresh == nullptr) return nullptr;
    if (DH_generate_parameters_ex(fresh, keyLength, DH_GENERATOR_2, nullptr) != 1) {
        DH_free(fresh);
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto inserted = cache.generated.emplace(keyLength, fresh);
        if (!inserted.second) DH_free(fresh);  // another thread finished first
        return inserted.first->second;
    } catch (...) {
        // No room to keep them, so none to hand out (the TLS library does not free them).
        DH_free(fresh);
        return nullptr;
    }
}

}  // namespace

// Called by the TLS library, so nothing may be thrown out of it: taking the cache's lock can
// throw std::system_error, and then there are no parameters.
DH *tempDhCallback(SSL *, int, int keyLength) {
    return pqNoThrow(static_cast<DH *>(nullptr),
                     [keyLength] { return dhParametersFor(keyLength); });
}
