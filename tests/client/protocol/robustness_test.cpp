// The parser against broken and hostile servers: valid answers of every kind, in the layouts
// of every protocol version, are mutated with a seeded generator (bit flips, boundary bytes,
// length words set to small, huge and negative values, truncation, duplication, splicing) and
// fed over a socket pair in every buffering mode. Whatever arrives, the parse of a finite
// stream ends, the connection either answers or reports an error, every result reads back
// soundly through the accessors, and nothing leaks (the sanitizer build checks the rest).
// Inputs that once broke the parser are kept as named regression cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/protocol/parser_driver.h"
#include "client/protocol/server_streams.h"
#include "support/mutator.h"

using robust::ParserRun;
using robust::ParserSetup;
using wire::Body;
using wire::message;

namespace {

const ParserSetup::Mode kModes[] = {ParserSetup::Collect, ParserSetup::RowLimit,
                                    ParserSetup::ByteLimit, ParserSetup::RowCallback};

std::string describe(const ParserSetup &setup, const char *stream)
{
    char text[160];
    snprintf(text, sizeof text, "stream %s, protocol %x, kind %d, mode %s%s%s", stream,
             setup.protocolVersion, setup.queryKind, robust::modeName(setup.mode),
             setup.trace ? ", traced" : "", setup.chunk ? ", in pieces" : "");
    return text;
}

ParserSetup setupFor(const robust::NamedStream &s, unsigned version, ParserSetup::Mode mode)
{
    ParserSetup setup;
    setup.protocolVersion = version;
    setup.queryKind = s.queryKind;
    setup.mode = mode;
    setup.startCopyOut = s.copyOut;
    setup.presetResult = s.queryKind == KIND_INFO_REQUEST;
    return setup;
}

// Runs one stream and reports a broken invariant as a test failure.
void expectSound(const ParserSetup &setup, const std::string &stream, const std::string &what)
{
    ParserRun run(setup);
    run.keepLog = true;
    bool sound = run.run(stream);
    ASSERT_TRUE(sound) << what << ": " << run.failure << "\nresults:\n" << run.log.substr(0, 2000);
}

// The unmutated streams parse without a single error result in every mode: the baseline the
// mutations start from is a valid exchange.
TEST(ParserRobustness, ValidStreamsParseInEveryVersionAndMode)
{
    for (unsigned minor = 0; minor <= 6; ++minor) {
        for (const robust::NamedStream &s : robust::dispatcherStreams(0x30000 + minor)) {
            for (ParserSetup::Mode mode : kModes) {
                ParserSetup setup = setupFor(s, 0x30000 + minor, mode);
                ParserRun run(setup);
                run.keepLog = true;
                ASSERT_TRUE(run.run(s.bytes)) << describe(setup, s.name) << ": " << run.failure;
                if (std::string(s.name) != "startup") {
                    EXPECT_GT(run.results, 0) << describe(setup, s.name);
                }
                // Only the deliberate error report of the query stream is an error.
                size_t errors = 0;
                for (size_t at = run.log.find("PGRES_FATAL_ERROR"); at != std::string::npos;
                     at = run.log.find("PGRES_FATAL_ERROR", at + 1))
                    ++errors;
                EXPECT_EQ(errors, std::string(s.name) == "query" ? 1u : 0u)
                    << describe(setup, s.name) << "\n" << run.log;
            }
        }
    }
}

// Every prefix of every stream, the rest never arriving: the calls end with an error when the
// stream stops inside a message.
TEST(ParserRobustness, TruncationAtEveryPositionEnds)
{
    for (unsigned minor : {0u, 3u, 6u}) {
        for (const robust::NamedStream &s : robust::dispatcherStreams(0x30000 + minor)) {
            ParserSetup setup = setupFor(s, 0x30000 + minor, kModes[minor % 4]);
            for (size_t cut = 0; cut < s.bytes.size(); ++cut)
                expectSound(setup, s.bytes.substr(0, cut),
                            describe(setup, s.name) + ", cut at " + std::to_string(cut));
        }
    }
}

// Every length word of every stream set to each value that cannot frame its message. The
// longest length, for which the parser makes room before it waits, is tried on one stream
// only: each try costs an allocation of two gigabytes, which the sanitizer build pays for.
TEST(ParserRobustness, HostileLengthWordsEnd)
{
    const uint32_t lengths[] = {0, 3, 4, 5, 8, 30001, 0x80000000, 0xffffffff, 0x7fffffff};
    for (unsigned minor : {0u, 3u, 6u}) {
        for (const robust::NamedStream &s : robust::dispatcherStreams(0x30000 + minor)) {
            // The streams without descriptions are the same in every layout.
            std::string name = s.name;
            bool layoutFree = name == "startup" || name == "copy-in" || name == "copy-out" ||
                              name == "bulk-load";
            if (layoutFree && minor != 6)
                continue;
            ParserSetup setup = setupFor(s, 0x30000 + minor, kModes[minor % 4]);
            for (size_t at : robust::lengthWordOffsets(s.bytes)) {
                for (uint32_t length : lengths) {
                    if (length == 0x7fffffff && (minor != 6 || std::string(s.name) != "query"))
                        continue;
                    std::string bytes = s.bytes;
                    robust::putWord(bytes, at, length);
                    expectSound(setup, bytes,
                                describe(setup, s.name) + ", length word at " + std::to_string(at) +
                                    " = " + std::to_string(length));
                }
            }
        }
    }
}

// Seeded random mutations of every stream in every version, mode and feeding.
TEST(ParserRobustness, RandomMutationsEnd)
{
    robust::Mutator mutator(20240611);
    for (unsigned minor = 0; minor <= 6; ++minor) {
        std::vector<robust::NamedStream> streams = robust::dispatcherStreams(0x30000 + minor);
        for (size_t i = 0; i < streams.size(); ++i) {
            const robust::NamedStream &s = streams[i];
            std::vector<size_t> offsets = robust::lengthWordOffsets(s.bytes);
            const std::string &donor = streams[(i + 1) % streams.size()].bytes;
            for (int round = 0; round < 24; ++round) {
                ParserSetup setup = setupFor(s, 0x30000 + minor, kModes[round % 4]);
                setup.trace = round % 5 == 0;
                setup.chunk = round % 3 == 0 ? 1 + mutator.below(40) : 0;
                setup.partialLines = round % 2 == 0;
                std::string bytes = mutator.mutate(s.bytes, offsets, donor);
                expectSound(setup, bytes,
                            describe(setup, s.name) + ", round " + std::to_string(round));
            }
        }
    }
}

// Three columns and the end of an information request, for a result that holds rows of two.
std::string wideningDescription()
{
    return wire::rowDescription(0x30006, wire::textColumns({"x", "y", "z"})) +
           wire::dataRow({"1", "2", "3"}) + message('_', Body().i32(1).i32(0).i64(0)) +
           wire::readyForQuery('I');
}

// The function-call exchange, integer and byte results, with every answer cut, re-framed and
// mutated: the call returns a sound result and the connection's results end.
TEST(ParserRobustness, FunctionCallAnswersEnd)
{
    robust::Mutator mutator(555);
    for (bool integer : {true, false}) {
        const std::string answer = robust::functionAnswer(integer);
        {
            robust::FunctionRun run;
            ASSERT_TRUE(run.run(answer, integer)) << run.failure;
            EXPECT_EQ(run.status, PGRES_COMMAND_OK);
            EXPECT_EQ(run.resultLength, integer ? 4 : 5);
        }
        std::vector<size_t> offsets = robust::lengthWordOffsets(answer);
        std::vector<std::string> inputs;
        for (size_t cut = 0; cut < answer.size(); ++cut)
            inputs.push_back(answer.substr(0, cut));
        for (size_t at : offsets) {
            for (uint32_t length : {0u, 3u, 4u, 5u, 6u, 8u, 9u, 30001u, 0x80000000u, 0xffffffffu}) {
                std::string bytes = answer;
                robust::putWord(bytes, at, length);
                inputs.push_back(bytes);
            }
        }
        for (int round = 0; round < 120; ++round)
            inputs.push_back(mutator.mutate(answer, offsets, robust::functionAnswer(!integer)));
        // A value length the integer reader cannot take, and one past the message.
        Body odd;
        odd.i32(3).raw("abc");
        inputs.push_back(message('V', odd) + wire::readyForQuery('I'));
        inputs.push_back(message('V', Body().i32(0x7ffffff0).raw("ab")) + wire::readyForQuery('I'));
        inputs.push_back(robust::errorReport('N', "first") +
                         message('V', Body().i32(0x7fffffff).raw("ab")) + wire::readyForQuery('I'));
        for (size_t i = 0; i < inputs.size(); ++i) {
            robust::FunctionRun run;
            ASSERT_TRUE(run.run(inputs[i], integer))
                << (integer ? "integer" : "bytes") << " input " << i << ": " << run.failure;
        }
    }
}

// An integer result of an unsupported size that claims more bytes than the message holds
// (behind a notice, so that the input cursor no longer starts at 0) is a message shorter than
// its fields; passing over it overflowed the cursor.
TEST(ParserRobustness, IntegerResultLongerThanItsMessageFailsTheCall)
{
    robust::FunctionRun run;
    ASSERT_TRUE(run.run(robust::errorReport('N', "first") +
                            message('V', Body().i32(0x7fffffff).raw("ab")) +
                            wire::readyForQuery('I'),
                        true))
        << run.failure;
    EXPECT_EQ(run.status, PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQerrorText(run.conn),
                 "message contents do not agree with length in message type \"V\"\n");
}

std::string copyThenBulkLoadMessage()
{
    return message('G', Body().i8(0).i16(2).i16(0).i16(1)) +
           message('F', Body().raw(std::string("COP\0\0\0", 6))) + wire::readyForQuery('I');
}

// Inputs that once made the parser misbehave.
struct Regression {
    const char *name;
    int queryKind;
    std::string stream;
    unsigned protocolVersion = 0;  // 0: the driver's default
};

std::vector<Regression> regressions()
{
    return {
        // Lost synchronization left the unframeable bytes in the input buffer: every later
        // call parsed them again and produced another error result, so a loop over the
        // results never ended.
        {"lost synchronization ends the results", KIND_SIMPLE,
         wire::messageWithLength('X', 2, "")},
        {"lost synchronization during an information request", KIND_INFO_REQUEST,
         wire::rowDescription(0x30006, wire::textColumns({"k"})) +
             wire::messageWithLength('\0', 0, "")},
        // A row description for an information request whose result already held rows of two
        // columns set three columns on it: reading the old rows' third value went past them.
        {"row description wider than the rows of an information request", KIND_INFO_REQUEST,
         wideningDescription()},
        // A bulk-load message after a COPY response relabelled the COPY IN result, whose
        // columns carry only format codes, as a bulk-load result: columns without names.
        {"bulk-load message after a COPY response", KIND_SIMPLE, copyThenBulkLoadMessage()},
        {"bulk-load message after a COPY response to an information request", KIND_INFO_REQUEST,
         copyThenBulkLoadMessage()},
        // A row description too short for its column count, in a describe whose error result
        // was current, left that result with the columns it never read: no names.
        {"describe's row description shorter than its columns", KIND_DESCRIBE,
         message('D', Body().raw("\xc9\x00\x10\x63\xff\x49")) +
             message('T', Body().raw("\xc9\x00\x10\x63\xff\x49")) + wire::readyForQuery('I'),
         0x30002},
        // A row description inside a batch handed back to be continued stopped the exchange
        // at that message, and the batch came back unchanged for ever.
        {"row description inside a continued batch", KIND_SIMPLE,
         wire::rowDescription(0x30006, wire::textColumns({"a"})) + wire::dataRow({"1"}) +
             wire::dataRow({"2"}) + wire::dataRow({"3"}) +
             wire::rowDescription(0x30006, wire::textColumns({"b"})) +
             wire::commandComplete("SELECT 3") + wire::readyForQuery('I')},
        // Information words whose sum passes INT_MAX (the driver's own checksum overflowed).
        {"information words near the int limit", KIND_INFO_REQUEST,
         message('_', Body().i32(0x6661746c).i32(0x6c000000).i64(3)) + wire::readyForQuery('I')},
    };
}

TEST(ParserRobustness, RegressionCases)
{
    for (const Regression &r : regressions()) {
        for (ParserSetup::Mode mode : kModes) {
            ParserSetup setup;
            setup.queryKind = r.queryKind;
            setup.mode = mode;
            if (r.protocolVersion != 0)
                setup.protocolVersion = r.protocolVersion;
            setup.presetResult = r.queryKind == KIND_INFO_REQUEST;
            expectSound(setup, r.stream, describe(setup, r.name));
        }
    }
}

// A description that does not fit the rows the result holds fails the request instead of
// changing the result's width under them.
TEST(ParserRobustness, DescriptionOfAnotherWidthFailsAnInformationRequestWithRows)
{
    ParserSetup setup;
    setup.queryKind = KIND_INFO_REQUEST;
    setup.presetResult = true;
    ParserRun run(setup);
    run.keepLog = true;
    ASSERT_TRUE(run.run(wideningDescription())) << run.failure;
    EXPECT_EQ(run.log, "PGRES_FATAL_ERROR tag= error=message contents do not agree with length in "
                       "message type \"T\"\n\n");
}

// After lost synchronization the connection has failed and its results end: the error with
// its text (which replaces a result not yet taken), then the closed connection, then none.
TEST(ParserRobustness, LostSynchronizationEndsTheResults)
{
    ParserSetup setup;
    ParserRun run(setup);
    run.keepLog = true;
    ASSERT_TRUE(run.run(wire::commandComplete("SELECT 1") + wire::messageWithLength('C', 3, "")))
        << run.failure;
    EXPECT_EQ(run.log,
              "PGRES_FATAL_ERROR tag= error=lost synchronization with server: got message type "
              "\"C\", length 3\n\n"
              "PGRES_FATAL_ERROR tag= error=connection not open\n\n");
    EXPECT_EQ(run.conn->connState, CONN_FAILED);
    EXPECT_EQ(run.conn->input->end, 0);
}

}  // namespace
