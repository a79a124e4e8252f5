// The COPY LOCAL client against broken and hostile servers: the valid file and standard-input
// exchanges are truncated at every byte, given hostile length words and mutated with a seeded
// generator, and run through the whole driver and through the message readers alone. Whatever
// arrives, only the two bulk-load exceptions come out, the connection's results end, and
// nothing leaks; malformed bodies of each message kind fail with their exact texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bulkload/bulkload_driver.h"
#include "client/protocol/server_streams.h"
#include "support/mutator.h"

using robust::BulkMode;
using robust::BulkRun;
using wire::Body;
using wire::message;

namespace {

std::string readFile(const std::string &path)
{
    std::string all;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
            all.append(chunk, n);
        fclose(f);
    }
    return all;
}

// A private scratch directory with the statement's files, removed at the end.
class BulkRobustness : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zembra-bulk-robustness-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        robust::bulkDir = dir;
        ASSERT_TRUE(robust::prepareBulkDir(false));
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    struct Case {
        const char *name;
        BulkMode mode;
        std::string stream;
    };

    std::vector<Case> streams() const
    {
        return {
            {"files", BulkMode::Files, robust::bulkLoadStream(dir, false)},
            {"stdin", BulkMode::Stdin, robust::bulkLoadStream(dir, true)},
            {"readers", BulkMode::Readers, robust::bulkLoadStream(dir, false)},
        };
    }

    static void expectSound(const std::string &stream, BulkMode mode, const std::string &what)
    {
        BulkRun run;
        ASSERT_TRUE(run.run(stream, mode)) << what << ": " << run.failure;
    }

    std::string dir;
};

// The baseline, with data to send and a server end that stays open: every load finishes
// and the blocks reach the exceptions or rejected-data file.
TEST_F(BulkRobustness, ValidExchangesLoadToTheEnd)
{
    ASSERT_TRUE(robust::prepareBulkDir(true));
    for (const Case &c : streams()) {
        BulkRun run;
        run.stdinData = "1,one\n2,two\n3,three\n";
        ASSERT_TRUE(run.run(c.stream, c.mode, true)) << c.name << ": " << run.failure;
        EXPECT_EQ(run.outcome, "") << c.name;
        if (c.mode == BulkMode::Files) {
            EXPECT_EQ(run.finalTag, "COPY 4");
            EXPECT_EQ(readFile(dir + "/exc"), "bad,1\nbad,1\nbad,1\n");
        } else if (c.mode == BulkMode::Stdin) {
            EXPECT_EQ(run.finalTag, "COPY 4");
            EXPECT_EQ(readFile(dir + "/rej"), "3,x\n");
        }
    }
}

// With empty files and no standard input, the same exchanges reach their end with the
// server's end shut from the start, as every mutated run has it.
TEST_F(BulkRobustness, ExchangesWithoutDataFinishOnAShutStream)
{
    for (const Case &c : streams()) {
        BulkRun run;
        ASSERT_TRUE(run.run(c.stream, c.mode)) << c.name << ": " << run.failure;
        EXPECT_EQ(run.outcome, "") << c.name;
        if (c.mode != BulkMode::Readers) {
            EXPECT_EQ(run.finalTag, "COPY 4") << c.name;
        }
    }
}

TEST_F(BulkRobustness, TruncationAtEveryPositionEnds)
{
    for (const Case &c : streams()) {
        for (size_t cut = 0; cut < c.stream.size(); ++cut)
            expectSound(c.stream.substr(0, cut), c.mode,
                        std::string(c.name) + ", cut at " + std::to_string(cut));
    }
}

TEST_F(BulkRobustness, HostileLengthWordsEnd)
{
    // The longest length (room for two gigabytes is made before the wait, which the sanitizer
    // build pays for) on the first three messages of one mode only.
    const uint32_t lengths[] = {0, 3, 4, 5, 8, 30001, 0x80000000, 0xffffffff, 0x7fffffff};
    for (const Case &c : streams()) {
        std::vector<size_t> offsets = robust::lengthWordOffsets(c.stream);
        for (size_t at : offsets) {
            for (uint32_t length : lengths) {
                if (length == 0x7fffffff && (c.mode != BulkMode::Files || at > offsets[2]))
                    continue;
                std::string bytes = c.stream;
                robust::putWord(bytes, at, length);
                expectSound(bytes, c.mode,
                            std::string(c.name) + ", length word at " + std::to_string(at) +
                                " = " + std::to_string(length));
            }
        }
    }
}

TEST_F(BulkRobustness, RandomMutationsEnd)
{
    robust::Mutator mutator(7013);
    std::vector<Case> cases = streams();
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<size_t> offsets = robust::lengthWordOffsets(cases[i].stream);
        const std::string &donor = cases[(i + 1) % cases.size()].stream;
        for (int round = 0; round < 120; ++round)
            expectSound(mutator.mutate(cases[i].stream, offsets, donor), cases[i].mode,
                        std::string(cases[i].name) + ", round " + std::to_string(round));
    }
}

// Malformed bodies of each server message, read by the readers alone: the exact refusal, and
// the connection's results still end.
TEST_F(BulkRobustness, MalformedBodiesFailWithTheirTexts)
{
    const std::string exc = dir + "/exc";
    struct Body_ {
        const char *name;
        std::string stream;
        const char *outcome;
    };
    const Body_ cases[] = {
        {"write file block longer than its message",
         message('O', Body().str(exc).i32(100).raw("short")), "Connection I/O error"},
        {"write file block of negative length", message('O', Body().str(exc).i32(-1)),
         "Connection I/O error"},
        {"write file block above the limit",
         message('O', Body().str(exc).i32(33554433)), "Connection I/O error"},
        {"write file without its length", message('O', Body().str(exc)), "Connection I/O error"},
        {"write file name without its end", message('O', Body().raw("abc")),
         "Connection I/O error"},
        {"verification request naming more files than it holds",
         message('F', Body().i16(65535).str("a").str("b")), "Connection I/O error"},
        {"verification request with a byte too many",
         message('F', Body().i16(0).str("e").str("r").raw("x")),
         "message contents do not agree with length in message type VerifyLoadFiles"},
        // The name runs on into the next message, whose length word ends it.
        {"new file name without its end", message('H', Body().raw("no end")),
         "message contents do not agree with length in message type LoadNewFile"},
        {"new file with a byte too many", message('H', Body().str("a").raw("x")),
         "message contents do not agree with length in message type LoadNewFile"},
        {"standard-input load with columns",
         message('F', Body().i16(0).str("").str("")) + message('G', Body().i8(0).i16(1)),
         "Server sent unexpected parameters during COPY .. LOCAL STDIN"},
        {"end of batch with a body",
         message('F', Body().i16(0).str("").str("")) + message('J', Body().i8(1)),
         "message contents do not agree with length in message type EndofBatch"},
    };
    for (const Body_ &c : cases) {
        BulkRun run;
        ASSERT_TRUE(run.run(c.stream + wire::readyForQuery('I'), BulkMode::Readers))
            << c.name << ": " << run.failure;
        EXPECT_EQ(run.outcome, c.outcome) << c.name;
    }
}

}  // namespace
