// Temporary DH parameters: the built-in groups, the per-length files and their checks, and the
// callback's choice between cache slot, file, built-in group and fresh generation. The slots
// live for the whole process, so each test uses lengths no other test of this file touches.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/pem.h>

#include "tls_test_support.h"

using namespace tlstest;

namespace {

// The result is borrowed: it points into dh, must not be freed and is valid only while dh lives.
const BIGNUM *primeOf(const DH *dh) {
    const BIGNUM *p = nullptr;
    DH_get0_pqg(dh, &p, nullptr, nullptr);
    return p;
}

// BN_cmp compares values, so two separately parsed objects of one group count as equal. Generators
// are left out of the comparison.
bool samePrime(const DH *a, const DH *b) { return BN_cmp(primeOf(a), primeOf(b)) == 0; }

// The caller owns the returned object and releases it with DH_free.
DH *parse(const std::string &pem) { return readBuiltinDhGroup(pem.data(), pem.size()); }

// PEM text of DH parameters with the given prime and generator.
std::string dhPem(BIGNUM *p, unsigned long generator) {
    DH *dh = DH_new();
    BIGNUM *g = BN_new();
    BN_set_word(g, generator);
    // On success dh takes over p and g, so DH_free below releases both. A caller must therefore
    // hand over a BIGNUM of its own and not use it again.
    DH_set0_pqg(dh, p, nullptr, g);
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_DHparams(bio, dh);
    char *data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory inside the BIO and carries no terminating NUL, so the text
    // is copied by length before BIO_free.
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    DH_free(dh);
    return pem;
}

class DhParamsTest : public ::testing::Test {
  protected:
    void SetUp() override { mkdir((home_.path() + "/.zemsh").c_str(), 0700); }
    // The number in the file name is the length asked for, not the size of the group inside. Tests
    // rely on that difference: a 2048-bit group written with bits 4096 lands in dh4096.pem.
    void writeDhFile(int bits, const std::string &pem) {
        writeFile(home_.path() + "/.zemsh/dh" + std::to_string(bits) + ".pem", pem, 0644);
    }
    static std::string namedGroup(const char *group) {
        TempDir dir;
        std::string path = dir.file("group.pem");
        runCommand(std::string("openssl genpkey -genparam -algorithm DH -pkeyopt group:") + group +
                   " -out " + path);
        return readFile(path);
    }

    TempDir home_;
    // Must stay declared after home_, whose path its initializer reads.
    HomeOverride homeOverride_{home_.path()};
};

TEST(BuiltinDhGroups, FourSafePrimeGroupsWithGenerator2) {
    struct Case {
        int bits;
        size_t textSize;  // including the terminating NUL
    } cases[] = {{512, 157}, {1024, 246}, {2048, 425}, {4096, 770}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        const char *text = pqBuiltinDhGroupText(c.bits);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(strlen(text) + 1, c.textSize);
        DH *dh = readBuiltinDhGroup(text, strlen(text));
        ASSERT_NE(dh, nullptr);
        EXPECT_EQ(DH_bits(dh), c.bits);
        const BIGNUM *g = nullptr;
        DH_get0_pqg(dh, nullptr, nullptr, &g);
        EXPECT_TRUE(BN_is_word(g, 2));
        // Starts with all bits set, so a DH_check that left it untouched would fail the mask test
        // below.
        int codes = -1;
        EXPECT_EQ(DH_check(dh, &codes), 1);
        EXPECT_EQ(codes & (DH_CHECK_P_NOT_PRIME | DH_CHECK_P_NOT_SAFE_PRIME), 0);
        DH_free(dh);
    }
    EXPECT_EQ(pqBuiltinDhGroupText(3072), nullptr);
    EXPECT_EQ(readBuiltinDhGroup("not a pem text", 14), nullptr);
}

TEST_F(DhParamsTest, FilesAreUsedOnlyWhenLargeEnoughAndSound) {
    BIGNUM *composite = BN_new();
    BN_rand(composite, 1024, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    // Size must not be what refuses this number: with 1024 bits asked for, only the missing
    // primality is left as a reason.
    BN_mul_word(composite, 3);  // odd, 1025 or 1026 bits, and certainly not prime
    BIGNUM *plainPrime = BN_new();
    // The third argument, 0, asks for a prime that need not be safe. The table expects it to be
    // accepted with generator 2 and refused with generator 1.
    BN_generate_prime_ex(plainPrime, 1024, 0, nullptr, nullptr, nullptr);
    // dhPem takes over the number it is given, so the second file needs its own copy; passing
    // plainPrime twice would free it twice. Both files then differ only in the generator.
    BIGNUM *plainPrime2 = BN_dup(plainPrime);
    const std::string ffdhe2048 = namedGroup("ffdhe2048");

    struct Case {
        const char *name;
        int bits;
        std::string pem;  // empty: no file
        bool accepted;
    } cases[] = {
        {"no_file", 2048, "", false},
        {"not_pem", 2048, "garbage\n", false},
        {"sound_group", 2048, ffdhe2048, true},
        {"larger_than_asked", 1024, ffdhe2048, true},
        {"smaller_than_asked", 4096, ffdhe2048, false},
        {"prime_not_prime", 1024, dhPem(composite, 2), false},
        {"unsafe_prime_with_usable_generator", 1024, dhPem(plainPrime, 2), true},
        {"unsafe_prime_with_unsuitable_generator", 1024, dhPem(plainPrime2, 1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = home_.path() + "/.zemsh/dh" + std::to_string(c.bits) + ".pem";
        // Cases of equal length share one path, so a file from an earlier case must go first. A
        // missing file makes unlink fail, which does not matter here.
        unlink(path.c_str());
        if (!c.pem.empty()) writeDhFile(c.bits, c.pem);
        // The four cases for 1024 go accepted, refused, accepted, refused, so the answer has to
        // follow the file present at each call.
        DH *dh = readDhFile(c.bits);
        EXPECT_EQ(dh != nullptr, c.accepted);
        if (dh != nullptr) {
            DH *expected = parse(c.pem);
            EXPECT_TRUE(samePrime(dh, expected));
            DH_free(expected);
        }
        // DH_free accepts null, so the refused cases need no branch.
        DH_free(dh);
    }
}

TEST_F(DhParamsTest, Request1024ServedFromBuiltinGroupWithoutFile) {
    DH *first = tempDhCallback(nullptr, 0, 1024);
    ASSERT_NE(first, nullptr);
    DH *builtin = parse(pqBuiltinDhGroupText(1024));
    EXPECT_TRUE(samePrime(first, builtin));
    DH_free(builtin);
    // Comparing pointers rather than primes shows that the same object came back. The callback
    // keeps it for later calls, so the test must not free it.
    EXPECT_EQ(tempDhCallback(nullptr, 0, 1024), first);  // cached, not read again
}

TEST_F(DhParamsTest, FileWinsOverBuiltinGroup) {
    const std::string ffdhe2048 = namedGroup("ffdhe2048");
    writeDhFile(2048, ffdhe2048);
    DH *chosen = tempDhCallback(nullptr, 0, 2048);
    ASSERT_NE(chosen, nullptr);
    DH *fromFile = parse(ffdhe2048);
    EXPECT_TRUE(samePrime(chosen, fromFile));
    DH_free(fromFile);
}

TEST_F(DhParamsTest, TooSmallFileFallsBackToBuiltinGroup) {
    // The file found for 4096 holds only 2048 bits and is passed over.
    writeDhFile(4096, namedGroup("ffdhe2048"));
    DH *chosen = tempDhCallback(nullptr, 0, 4096);
    ASSERT_NE(chosen, nullptr);
    DH *builtin = parse(pqBuiltinDhGroupText(4096));
    EXPECT_TRUE(samePrime(chosen, builtin));
    DH_free(builtin);
}

// Any other length shares one slot: nothing there and no file means fresh parameters of that
// length; the first file loaded then serves every later length it is large enough for.
TEST_F(DhParamsTest, OtherLengthsAreGeneratedOrTakenFromTheSharedSlot) {
    DH *generated = tempDhCallback(nullptr, 0, 768);
    ASSERT_NE(generated, nullptr);
    EXPECT_GE(DH_bits(generated), 768);
    int codes = -1;
    EXPECT_EQ(DH_check(generated, &codes), 1);
    EXPECT_EQ(codes & (DH_CHECK_P_NOT_PRIME | DH_CHECK_P_NOT_SAFE_PRIME), 0);
    for (int bits : {512, 1024, 2048, 4096}) {
        DH *builtin = parse(pqBuiltinDhGroupText(bits));
        EXPECT_FALSE(samePrime(generated, builtin)) << bits;
        DH_free(builtin);
    }
    EXPECT_EQ(tempDhCallback(nullptr, 0, 768), generated);  // kept, not generated again

    const std::string ffdhe2048 = namedGroup("ffdhe2048");
    writeDhFile(1536, ffdhe2048);
    // The 768-bit parameters are too short for 1536, so dh1536.pem is read and its 2048-bit group
    // is returned.
    DH *shared = tempDhCallback(nullptr, 0, 1536);
    ASSERT_NE(shared, nullptr);
    DH *fromFile = parse(ffdhe2048);
    EXPECT_TRUE(samePrime(shared, fromFile));
    DH_free(fromFile);
    // 768 now yields the file's group instead of the parameters generated above, because 2048 bits
    // cover it. 1800 is covered as well, although it has no file of its own.
    EXPECT_EQ(tempDhCallback(nullptr, 0, 768), shared);
    EXPECT_EQ(tempDhCallback(nullptr, 0, 1800), shared);
}

}  // namespace
