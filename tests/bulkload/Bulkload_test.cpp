// The bulk-load driver against the protocol test server's scripted COPY LOCAL exchange: glob
// expansion and sizes, named pipes, empty files, standard input, the exceptions and
// rejected-data files, server errors, and the refusals of paths the statement does not name,
// each shown to leave every file untouched and nothing sent.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bulkload/Bulkload.h"
#include "core/conn.h"
#include "support/api_handles.h"
#include "support/clean_client_test.h"
#include "support/test_server.h"
#include "zembra_client.h"

using Protocol::Bulkload;
using zembra_test::RecordEntry;
using zembra_test::ScratchDir;
using zembra_test::TestServer;

namespace {

using zembra_test::Conn;
using zembra_test::Result;

// Quotes text as a JSON string by putting a backslash before each quote and backslash, so a"b
// becomes "a\"b". Control characters pass through unescaped, so the callers pass only text without
// them: paths and statements. Both the scenarios and the expected records are built with it.
std::string json(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Returns the file's exact bytes. A file that cannot be opened gives "", the same as an empty one,
// so tests that must tell the two apart also call exists.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// stat follows symbolic links, so a link whose target is missing counts as absent.
bool exists(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// What one load came to: the exception text ("" when none; a server error as "server: "
// followed by its text) and the command tag of the final result.
struct Outcome {
    std::string error;
    std::string tag;
};

// Chooses between loadFiles and loadStdin in runLoad; it has to agree with the kind of load the
// scenario starts.
enum class Mode { Files, Stdin };

// Runs statement, then the driver with source. before: called with the driver between the
// verification and the load (for tests that change the files in between).
Outcome runLoad(PGconn *conn, const std::string &statement, LoadSource &source, Mode mode,
                const std::function<void()> &beforeLoad = {})
{
    Outcome out;
    Result first(PQexec(conn, statement.c_str()));
    if (!first || PQgetResultStatus(first.get()) != PGRES_COPY_MESSAGE ||
        PQcopyMessageType(first.get()) != BULK_VERIFY_LOAD_FILES) {
        // A nonfatal failure plus an error text that no test expects: the caller's own comparison
        // fails as well, and the test still runs on to its cleanup.
        ADD_FAILURE() << "no VerifyLoadFiles request: " << PQerrorText(conn);
        out.error = "no request";
        return out;
    }
    // The driver reports failure by throwing, and the constructor and every step of the exchange
    // are inside the try, so the tests compare one string whichever step failed.
    try {
        Bulkload load(source, conn);
        load.answerVerifyRequest(PQcopyMessageLength(first.get()));
        // At this point the file names have been verified and answered but no data has been sent,
        // which is the moment at which some tests inspect or change the files.
        if (beforeLoad) beforeLoad();
        if (mode == Mode::Files)
            load.loadFiles(conn);
        else
            load.loadStdin(conn);
        // The driver hands over the final result, and the handle frees it. It may be null when the
        // load ended without a command tag; tag then stays "".
        Result final(load.takeFinalResult());
        if (final) out.tag = PQcommandTag(final.get());
    } catch (const ClientException &e) {
        out.error = e.what();
    } catch (const ServerException &e) {
        // The exception carries a result that the catcher has to free. Its text belongs to that
        // result, so it is copied into the string before PQfreeResult.
        out.error = std::string("server: ") + PQgetResultErrorText(e.result);
        PQfreeResult(e.result);
    }
    return out;
}

// Fixture for the scripted exchanges. A test calls start or startRules, runs the load, then calls
// loadRecords to see what the client sent. Starting again replaces the server, so tests that loop
// over cases begin each one with a fresh server and fresh records.
class BulkloadTest : public zembra_test::CleanClientTest {
  protected:
    // Starts the server with one rule answering statements that begin with COPY by a bulk
    // load with these options (a JSON object's members), and connects.
    Conn start(const std::string &options)
    {
        // The options go in as bare members, without braces: "patterns": ["/d/a"] gives
        // "bulk_load": {"patterns": ["/d/a"]}. An empty rule list is not possible here, because
        // the select rule is appended after a comma.
        return startRules(R"({"regex": "^COPY", "reply": [{"bulk_load": {)" + options + "}}]}");
    }

    // The same with statement rules of the test's own (JSON objects, comma-separated) ahead
    // of the rule for select 1.
    Conn startRules(const std::string &rules)
    {
        std::string scenario = R"({"statements": [)" + rules +
                               R"(, {"match": "select 1", "columns": ["x"], "rows": [[1]]}]})";
        // Assigning a new server destroys the one of an earlier call. The expectations do not stop
        // the test, so a failed start still returns a connection handle, and the load on it then
        // fails too.
        server_ = std::make_unique<TestServer>();
        EXPECT_TRUE(server_->start(scenario));
        Conn conn(PQopen((server_->hostAndPort() + " sslmode=disable").c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        return conn;
    }

    // The client's messages during the load, once the connection is closed and the server
    // has stopped (so that everything the client sent is recorded). The terminate message
    // of the close is left out.
    std::vector<RecordEntry> loadRecords(Conn &conn)
    {
        // The order matters: the connection closes first, then the server stops, and only then are
        // its records read. The caller's handle is empty afterwards, so no further command can use
        // it.
        conn.reset();
        server_->stop();
        std::vector<RecordEntry> out;
        // Two kinds of records are kept, in their recorded order: messages sent during the load,
        // except type X, and the bulk_file entries that sum up the data of one file.
        for (const RecordEntry &e : server_->records({"message", "bulk_file"}))
            if ((e.field("during") == "bulk_load" && e.field("type") != "X") ||
                e.field("event") == "bulk_file")
                out.push_back(e);
        return out;
    }

    // Renders records one per line so that a whole exchange compares as a single string. A file
    // entry becomes "file /d/a 12 done"; a message becomes its type letter, followed by its
    // decoded body if it has one, as in "j" or "F {...}".
    static std::string summary(const std::vector<RecordEntry> &entries)
    {
        std::string out;
        for (const RecordEntry &e : entries) {
            if (e.field("event") == "bulk_file")
                out += "file " + e.field("name") + " " + e.field("bytes") + " " + e.field("outcome") + "\n";
            else
                out += e.field("type") + (e.has("decoded") ? " " + e.field("decoded") : "") + "\n";
        }
        return out;
    }

    // Members are destroyed in reverse order, so the server goes before the directory that holds
    // the files it was told about.
    ScratchDir dir_;
    std::unique_ptr<TestServer> server_;
    StdioLoadSource source_;
};

// The two matching files have 12 and 8 bytes and hold three rows together, hence "COPY 3". The
// announcement lists a1 before a2, and a "j" follows the data of each file. b.csv lies in the same
// directory to show that the pattern selects.
TEST_F(BulkloadTest, GlobExpandsInOrderAndEveryFileIsSentWhole)
{
    std::string a1 = dir_.write("a1.csv", "1,one\n2,two\n");
    std::string a2 = dir_.write("a2.csv", "3,three\n");
    dir_.write("b.csv", "not asked for\n");
    std::string pattern = dir_.file("a*.csv");
    Conn conn = start(R"("patterns": [)" + json(pattern) + "]");

    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + pattern + "'", source_, Mode::Files);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tag, "COPY 3");
    EXPECT_EQ(summary(loadRecords(conn)),
              "F {\"count\": 2, \"files\": [[" + json(a1) + ", 12], [" + json(a2) + ", 8]]}\n"
              "file " + a1 + " 12 done\nj\n"
              "file " + a2 + " 8 done\nj\n");
}

// The loop stops at the first size of at least 300000 bytes, a few bytes over at the most. Rounded
// up to chunks of 65536 that makes 5 messages, the last one partly filled, so both the full and
// the partial chunk are covered.
TEST_F(BulkloadTest, LargeFileGoesOutInChunksWithItsExactBytes)
{
    std::string data;
    for (int i = 0; data.size() < 300000; i++) data += std::to_string(i) + ",row\n";
    std::string big = dir_.write("big.csv", data);
    Conn conn = start(R"("patterns": [)" + json(big) + "]");

    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + big + "'", source_, Mode::Files);
    EXPECT_EQ(out.error, "");
    conn.reset();
    server_->stop();
    std::vector<RecordEntry> files = server_->records({"bulk_file"});
    // This must stop the test on failure, because the lines below index the first entry.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].field("bytes"), std::to_string(data.size()));
    // 65536-byte chunks: one LoadData message per chunk.
    EXPECT_EQ(files[0].number("messages"), static_cast<int>((data.size() + 65535) / 65536));
    // "COPY " has five characters, so substr(5) leaves the row count, which must equal the number
    // of lines the server counted in the data.
    EXPECT_EQ(files[0].field("lines"), out.tag.substr(5));
}

// A file without bytes must still be announced, with size 0, and closed with its "j"; otherwise
// the server would wait for the end of a batch it asked for.
TEST_F(BulkloadTest, EmptyFileSendsOnlyTheEndOfBatch)
{
    std::string empty = dir_.write("empty.csv", "");
    Conn conn = start(R"("patterns": [)" + json(empty) + "]");
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + empty + "'", source_, Mode::Files);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tag, "COPY 0");
    std::vector<RecordEntry> records = loadRecords(conn);
    EXPECT_EQ(summary(records), "F {\"count\": 1, \"files\": [[" + json(empty) + ", 0]]}\n"
                                "file " + empty + " 0 done\nj\n");
    // Entry 0 is the announcement and entry 1 the file, so this checks that not even an empty data
    // message was sent.
    EXPECT_EQ(records[1].number("messages"), 0);
}

// A pipe has no size to report in advance, so it is announced as 9223372036854775808, which is 2
// to the power of 63. The 16 bytes actually read are two lines of 8 bytes.
TEST_F(BulkloadTest, NamedPipeIsAnnouncedWithTheUnknownSizeAndReadToItsEnd)
{
    std::string fifo = dir_.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Conn conn = start(R"("patterns": [)" + json(fifo) + "]");
    // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own
    // thread while the driver reads on this one. Closing the stream is what gives the reader its
    // end of file.
    std::thread writer([&] {
        FILE *w = fopen(fifo.c_str(), "wb");
        if (w == nullptr) return;
        fputs("7,seven\n8,eight\n", w);
        fclose(w);
    });
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + fifo + "'", source_, Mode::Files);
    // The thread has to be joined before its object is destroyed, and before the expectations, so
    // that no failing check can leave it running.
    writer.join();
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tag, "COPY 2");
    EXPECT_EQ(summary(loadRecords(conn)),
              "F {\"count\": 1, \"files\": [[" + json(fifo) + ", 9223372036854775808]]}\n"
              "file " + fifo + " 16 done\nj\n");
}

// No file names are announced, so the count is 0 and the list is empty. After the 6 bytes and the
// batch's "j" the client itself sends "c" to end the load, a message that the file loads above do
// not show.
TEST_F(BulkloadTest, StandardInputIsStreamedAndTheClientEndsTheLoad)
{
    FILE *input = tmpfile();
    ASSERT_NE(input, nullptr);
    fputs("a\nb\nc\n", input);
    // The position is at the end after writing; without the rewind the source would find no input.
    // The rewind also makes the switch from writing to reading the same stream legal.
    rewind(input);
    StdioLoadSource stdinSource(input);
    Conn conn = start(R"("mode": "stdin")");
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL STDIN", stdinSource, Mode::Stdin);
    fclose(input);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tag, "COPY 3");
    EXPECT_EQ(summary(loadRecords(conn)),
              "F {\"count\": 0, \"files\": []}\nfile <stdin> 6 done\nj\nc\n");
}

// A source of its own that hands standard input over in batches: each batch ends when a
// read leaves the chunk empty, and the load goes on while input remains.
class BatchedSource : public LoadSource {
  public:
    // The parameter has the member's name: outside the parentheses it means the member, inside
    // them the parameter, which is moved from.
    explicit BatchedSource(std::vector<std::vector<std::string>> batches) : batches(std::move(batches)) {}
    void readFileChunk(FILE *, Protocol::ByteBuffer &) override {}
    void readStdinChunk(Protocol::ByteBuffer &buffer) override
    {
        // Hands out one piece per call. For {{"a\n", "b\n"}, {"c\n"}} the calls yield a, b,
        // nothing, c, nothing; the empty call after b moves to the second batch, and the one after
        // c makes next 2, the end of input.
        if (next < batches.size() && piece < batches[next].size()) {
            const std::string &p = batches[next][piece++];
            // writePointer provides room for the piece, and written then counts the bytes as part
            // of the chunk. Without the second call the chunk would look empty and end the batch.
            memcpy(buffer.writePointer(p.size()), p.data(), p.size());
            buffer.written(p.size());
        } else {
            next++;
            piece = 0;
        }
    }
    // True only after the empty read that closes the last batch, not as soon as the last piece is
    // handed out, so that batch still gets its end.
    bool atEndOfInput() override { return next >= batches.size(); }

  private:
    std::vector<std::vector<std::string>> batches;
    // Index of the current batch; piece below is the index within it and returns to 0 when the
    // batch changes.
    size_t next = 0;
    size_t piece = 0;
};

// The first batch holds two pieces of 2 bytes, the second one piece. The records therefore show 4
// bytes and then 2, a "j" after each batch, and a single "c" once the input is used up.
TEST_F(BulkloadTest, StandardInputMayComeInSeveralBatches)
{
    BatchedSource batched({{"a\n", "b\n"}, {"c\n"}});
    Conn conn = start(R"("mode": "stdin", "stdin_batches": 2)");
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL STDIN", batched, Mode::Stdin);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tag, "COPY 3");
    EXPECT_EQ(summary(loadRecords(conn)),
              "F {\"count\": 0, \"files\": []}\nfile <stdin> 4 done\nj\nfile <stdin> 2 done\nj\nc\n");
}

// The exceptions file begins with old text, which must be gone at the end. The two blocks for the
// rejected-data file arrive with another file's block in between and must be appended in order,
// giving x and then y. A block with an empty file name is dropped without failing the load.
TEST_F(BulkloadTest, ExceptionsAndRejectedDataStartAfreshAndReceiveTheServersBlocks)
{
    std::string data = dir_.write("d.csv", "1\nx\n2\ny\n");
    std::string exceptions = dir_.write("exc.log", "left from an earlier load\n");
    std::string rejected = dir_.file("rej.csv");
    Conn conn = start(R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(exceptions) +
                      R"(, "rejected_data": )" + json(rejected) + R"(, "write_files": [
                      {"file": )" + json(rejected) + R"(, "text": "x\n"},
                      {"file": )" + json(exceptions) + R"(, "text": "row 2: bad\n"},
                      {"file": "", "text": "dropped"},
                      {"file": )" + json(rejected) + R"(, "text": "y\n"}])");
    Outcome out = runLoad(conn.get(),
                          "COPY t FROM LOCAL '" + data + "' EXCEPTIONS '" + exceptions +
                              "' REJECTED DATA '" + rejected + "'",
                          source_, Mode::Files);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(readFile(rejected), "x\ny\n");
    EXPECT_EQ(readFile(exceptions), "row 2: bad\n");
}

// The statement names an exceptions file but no rejected-data file, and the server sends no block.
// The old file is removed by the verification and, with nothing to write, does not come back.
TEST_F(BulkloadTest, OnlyOneOfTheTwoFilesIsCreatedAndRemovedAtTheStart)
{
    std::string data = dir_.write("d.csv", "1\n");
    std::string exceptions = dir_.write("exc.log", "old\n");
    Conn conn = start(R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(exceptions));
    // Starts as true so that the check below also fails if the hook never ran.
    bool existedDuringLoad = true;
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + data + "' EXCEPTIONS '" + exceptions + "'",
                          source_, Mode::Files, [&] { existedDuringLoad = exists(exceptions); });
    EXPECT_EQ(out.error, "");
    EXPECT_FALSE(existedDuringLoad) << "the verification removes an earlier exceptions file";
    EXPECT_FALSE(exists(exceptions));
}

// The server takes the batch and then reports an error instead of a command tag. The driver has to
// pass that error on and still read up to the end of the statement.
TEST_F(BulkloadTest, ServerErrorArrivesAsServerExceptionAndTheConnectionStaysUsable)
{
    std::string data = dir_.write("d.csv", "1\n");
    Conn conn = start(R"("patterns": [)" + json(data) +
                      R"(], "error_after_batch": {"error": {"C": "22P04", "M": "bad data"}})");
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + data + "'", source_, Mode::Files);
    EXPECT_EQ(out.error, "server: ERROR :  bad data\n");
    // A null result means that the statement is finished. If anything were left over, the
    // following select could receive it in place of its own answer.
    Result next(PQnextResult(conn.get()));
    EXPECT_EQ(next, nullptr) << "the ready-for-query ends the statement";
    Result select(PQexec(conn.get(), "select 1"));
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(PQgetResultStatus(select.get()), PGRES_TUPLES_OK);
}

// The server follows the data with a notice in place of a command tag. The driver must accept this
// as the end of the load, report no result, and leave the connection ready for the next query.
TEST_F(BulkloadTest, LoadAnsweredWithoutACommandCompleteEndsWithoutAResult)
{
    std::string data = dir_.write("d.csv", "1\n");
    Conn conn = start(R"("patterns": [)" + json(data) + R"(], "then": [{"notice": "no tag"}])");
    // The notice goes to a printer that does nothing, so it does not appear in the test's output.
    PQreplaceNoticePrinter(conn.get(), [](void *, const char *) {}, nullptr);
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + data + "'", source_, Mode::Files);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tag, "") << "the ready-for-query came without a result";
    EXPECT_EQ(PQcurrentResult(conn.get()), nullptr);
    Result select(PQexec(conn.get(), "select 1"));
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(PQgetResultStatus(select.get()), PGRES_TUPLES_OK);
}

// Failures the client finds itself: each case names the exact text and what must not have
// happened to the files.
TEST_F(BulkloadTest, LocalFailuresHaveTheirTextsAndTouchNothing)
{
    // These cases fail while the file names are checked, before the client has answered, which is
    // why each expects an empty record of the exchange. keep.log is named as an output file in
    // some of them and must survive.
    std::string data = dir_.write("d.csv", "1\n");
    std::string keep = dir_.write("keep.log", "precious\n");
    std::string subdir = dir_.file("sub");
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    std::string nomatch = dir_.file("none*.csv");
    std::string socketPath = dir_.file("sock");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // bind creates the socket's entry in the directory, and that is enough for the driver to meet
    // a socket; nothing has to listen on it.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Each row gives the server's options, the statement, the exact error and the expected record.
    // Options and statement name the same paths, so the failure comes from the file itself and not
    // from a name the statement lacks.
    struct Case {
        const char *name;
        std::string options;
        std::string statement;
        std::string error;
        std::string recorded;  // summary of what the client sent during the load
    } cases[] = {
        {"pattern without a match", R"("patterns": [)" + json(nomatch) + "]",
         "COPY t FROM LOCAL '" + nomatch + "'",
         "Could not open file [" + nomatch + "] for reading", ""},
        {"pattern without a match, with an existing exceptions file",
         R"("patterns": [)" + json(nomatch) + R"(], "exceptions": )" + json(keep),
         "COPY t FROM LOCAL '" + nomatch + "' EXCEPTIONS '" + keep + "'",
         "Could not open file [" + nomatch + "] for reading", ""},
        {"equal exceptions and rejected-data names",
         R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(keep) +
             R"(, "rejected_data": )" + json(keep),
         "COPY t FROM LOCAL '" + data + "' EXCEPTIONS '" + keep + "' REJECTED DATA '" + keep + "'",
         "COPY LOCAL: exceptions and rejected_data can not be the same filename ", ""},
        {"pattern in a directory that does not exist",
         R"("patterns": [)" + json(dir_.file("gone/*.csv")) + "]",
         "COPY t FROM LOCAL '" + dir_.file("gone/*.csv") + "'",
         "Read error when expanding glob: [" + dir_.file("gone/*.csv") + "]", ""},
        {"a directory", R"("patterns": [)" + json(subdir) + "]",
         "COPY t FROM LOCAL '" + subdir + "'", subdir + " is a directory.", ""},
        {"a socket", R"("patterns": [)" + json(socketPath) + "]",
         "COPY t FROM LOCAL '" + socketPath + "'", socketPath + " is a socket.", ""},
        {"exceptions file that cannot be created",
         R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(subdir + "/no/x"),
         "COPY t FROM LOCAL '" + data + "' EXCEPTIONS '" + subdir + "/no/x'",
         "Could not open file [" + subdir + "/no/x] for writing", ""},
    };
    // A new server and connection for each row, because loadRecords closes both. The shared files
    // are not rewritten, so damage done by one row would also show in the rows after it.
    for (const Case &c : cases) {
        Conn conn = start(c.options);
        Outcome out = runLoad(conn.get(), c.statement, source_, Mode::Files);
        EXPECT_EQ(out.error, c.error) << c.name;
        EXPECT_EQ(summary(loadRecords(conn)), c.recorded) << c.name;
        EXPECT_EQ(readFile(keep), "precious\n") << c.name;
    }
    close(listener);
}

// Paths the statement's own clauses do not name: refused before anything is read, created,
// truncated, deleted or appended to, even when the statement holds them as other literals.
TEST_F(BulkloadTest, PathsTheStatementDoesNotNameAreRefused)
{
    // The statement holds other.csv as its NULL AS text and the star as its DELIMITER. Both are
    // string literals of the statement, but neither stands in FROM LOCAL, so accepting any literal
    // at all would let these cases pass.
    std::string data = dir_.write("d.csv", "1\n");
    std::string other = dir_.write("other.csv", "secret\n");
    std::string victim = dir_.write("victim.log", "precious\n");
    std::string absent = dir_.file("absent.log");
    std::string exceptions = dir_.file("exc.log");
    std::string star = dir_.file("*");
    std::string statement = "COPY t FROM LOCAL '" + data + "' NULL AS '" + other + "' DELIMITER '" +
                            star + "' EXCEPTIONS '" + exceptions + "' REJECTED DATA '" + victim + "'";
    // What the client sends once the verification has succeeded: one file of 2 bytes. Cases that
    // are refused later begin their expected record with it.
    std::string verified = "F {\"count\": 1, \"files\": [[" + json(data) + ", 2]]}\n";
    auto notAFile = [](const std::string &name) {
        return "COPY LOCAL: the server named the file [" + name +
               "], which is not a FROM LOCAL file of the statement";
    };
    // The recorded text shows how far the exchange got. It is empty for a refusal during the
    // verification, holds the announcement when the requested file is refused, and also the sent
    // file with its "j" when a block to write is refused.
    struct Case {
        const char *name;
        std::string options;
        std::string error;
        std::string recorded;
    } cases[] = {
        {"another literal as a pattern", R"("patterns": [)" + json(other) + "]", notAFile(other), ""},
        {"a star that is no pattern", R"("patterns": [)" + json(star) + "]", notAFile(star), ""},
        {"the rejected-data file as the exceptions file",
         R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(victim),
         "COPY LOCAL: the server named the exceptions file [" + victim +
             "], which is not the EXCEPTIONS file of the statement",
         ""},
        {"a rejected-data file of its own",
         R"("patterns": [)" + json(data) + R"(], "rejected_data": )" + json(absent),
         "COPY LOCAL: the server named the rejected-data file [" + absent +
             "], which is not the REJECTED DATA file of the statement",
         ""},
        {"file to load", R"("patterns": [)" + json(data) + R"(], "files": [)" + json(other) + "]",
         "COPY LOCAL: the server asked for the file [" + other +
             "], which is not one of the verified files",
         verified + "file " + other + " 0 interrupted\n"},
        {"file to append to",
         R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(exceptions) +
             R"(, "write_files": [{"file": )" + json(victim) + R"(, "text": "x"}])",
         "COPY LOCAL: the server asked to write to the file [" + victim +
             "], which is not the exceptions or rejected-data file of the statement",
         verified + "file " + data + " 2 done\nj\n"},
        {"new file to append to",
         R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(exceptions) +
             R"(, "write_files": [{"file": )" + json(absent) + R"(, "text": "x"}])",
         "COPY LOCAL: the server asked to write to the file [" + absent +
             "], which is not the exceptions or rejected-data file of the statement",
         verified + "file " + data + " 2 done\nj\n"},
    };
    // The four file checks run for every row, whichever file that row attacks, so a side effect on
    // another file is noticed too.
    for (const Case &c : cases) {
        Conn conn = start(c.options);
        Outcome out = runLoad(conn.get(), statement, source_, Mode::Files);
        EXPECT_EQ(out.error, c.error) << c.name;
        EXPECT_EQ(summary(loadRecords(conn)), c.recorded) << c.name;
        EXPECT_EQ(readFile(victim), "precious\n") << c.name;
        EXPECT_EQ(readFile(other), "secret\n") << c.name;
        EXPECT_EQ(readFile(data), "1\n") << c.name;
        EXPECT_FALSE(exists(absent)) << c.name;
    }
    // A file to load named as the exceptions file, by a statement that names it in both.
    Conn conn = start(R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(data));
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + data + "' EXCEPTIONS '" + data + "'",
                          source_, Mode::Files);
    // Both clauses name the file, so the checks of the names alone would accept it. It must still
    // be refused, because starting the exceptions file afresh would delete the data before it is
    // read.
    EXPECT_EQ(out.error, "COPY LOCAL: the file [" + data + "] can not be both loaded and written");
    EXPECT_EQ(readFile(data), "1\n");
}

TEST_F(BulkloadTest, StatementTextAloneDecidesWhichPathsAreAllowed)
{
    // The apostrophe is doubled in the statement, so it's.csv is written it''s.csv, while the
    // server names the file with a single one. The load works only if the literal is unquoted
    // before the comparison. The first apostrophe of the whole path is the one doubled, so the
    // scratch directory's own path must not contain one.
    std::string data = dir_.write("it's.csv", "1\n");
    Conn conn = start(R"("patterns": [)" + json(data) + "]");
    // Quote doubling in the literal; the same name in a comment or an identifier is no literal.
    std::string quoted = data.substr(0, data.find('\'')) + "''" + data.substr(data.find('\'') + 1);
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + quoted + "'", source_, Mode::Files);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tag, "COPY 1");
}

TEST_F(BulkloadTest, DisabledCopyLocalFailsAtOnceAndTouchesNoFile)
{
    std::string data = dir_.write("d.csv", "1\n");
    std::string exceptions = dir_.write("exc.log", "old\n");
    Conn conn = start(R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(exceptions));
    // The flag is set before the statement is sent, so the load is refused at the verify request,
    // before the step that would remove the old exceptions file.
    PQdisableCopyLocal(conn.get(), 1);
    std::string statement = "COPY t FROM LOCAL '" + data + "' EXCEPTIONS '" + exceptions + "'";
    // PQexec refuses the load itself and returns the server's answer.
    {
        // Here no driver is involved: the request never reaches the caller as a copy message, only
        // the error with which the server answers the refusal.
        Result r(PQexec(conn.get(), statement.c_str()));
        EXPECT_EQ(PQgetResultStatus(r.get()), PGRES_FATAL_ERROR);
        EXPECT_STREQ(PQgetResultErrorText(r.get()),
                     "ERROR :  COPY LOCAL failed: Copy local has been disabled on this connection\n");
    }
    // So does the driver, given the request by the asynchronous calls.
    ASSERT_EQ(PQsendSimpleQuery(conn.get(), statement.c_str()), 1);
    {
        Result request(PQnextResult(conn.get()));
        ASSERT_EQ(PQgetResultStatus(request.get()), PGRES_COPY_MESSAGE);
        Bulkload load(source_, conn.get());
        try {
            // The failure line after the call is reached only if nothing is thrown, so a missing
            // exception fails the test instead of passing unnoticed.
            load.answerVerifyRequest(PQcopyMessageLength(request.get()));
            ADD_FAILURE() << "no exception";
        } catch (const ClientException &e) {
            EXPECT_STREQ(e.what(), "Copy local has been disabled on this connection");
        }
        // The driver throws without ending the exchange, so the caller has to refuse the load. The
        // value 1 means that the refusal was accepted.
        EXPECT_EQ(PQrefuseBulkLoad(conn.get(), "refused"), 1);
    }
    // Reads the statement to its end. The error result is among these, and the connection takes
    // the next step only after the null.
    while (PGqueryResult *rest = PQnextResult(conn.get()))
        PQfreeResult(rest);
    EXPECT_EQ(readFile(exceptions), "old\n");
    // No load is in progress at this point, yet both calls must fail with the same text, which
    // shows that the flag is checked before anything is expected from the server.
    for (Mode mode : {Mode::Files, Mode::Stdin}) {
        Bulkload load(source_, conn.get());
        try {
            mode == Mode::Files ? load.loadFiles(conn.get()) : load.loadStdin(conn.get());
            ADD_FAILURE() << "no exception";
        } catch (const ClientException &e) {
            EXPECT_STREQ(e.what(), "Copy local has been disabled on this connection");
            EXPECT_EQ(e.operation(), "disableCopyLocal");
            EXPECT_EQ(e.unit(), "Bulkload.cpp");
        }
    }
    // The answer to a verify request is refused too, and a kind the client never sends is
    // refused whatever the flag.
    Bulkload load(source_, conn.get());
    // step is a closure because the three messages have different types; the table can then run
    // them in one loop.
    struct Send {
        const char *name;
        std::function<void()> step;
        const char *error;
    } sends[] = {
        {"verify answer", [&] { load.sendMessage(Protocol::VerifyLoadFiles()); },
         "Copy local has been disabled on this connection"},
        {"file block", [&] { load.sendMessage(Protocol::WriteFile()); }, "Unknown Message Type."},
        {"file request", [&] { load.sendMessage(Protocol::LoadNewFile()); }, "Unknown Message Type."},
    };
    for (const Send &c : sends) {
        try {
            c.step();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const ClientException &e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
    // Two refusals are all the server received: one from PQexec with its fixed reason, one from
    // PQrefuseBulkLoad with the caller's. The driver calls and the messages tried in between sent
    // nothing.
    EXPECT_EQ(summary(loadRecords(conn)),
              "f {\"reason\": \"Copy local has been disabled on this connection\"}\n"
              "f {\"reason\": \"refused\"}\n");
}

// Server messages that break the exchange: an unexpected kind, a block above the limit, a
// target that disappeared. Each fails with its text and writes nothing.
TEST_F(BulkloadTest, MisbehavingServerMessagesFailWithTheirTexts)
{
    std::string data = dir_.write("d.csv", "1\n");
    // The file sits in a directory of its own, so that one case can make it impossible to open by
    // removing that directory.
    std::string exceptions = dir_.file("sub/exc.log");
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
    std::string statement = "COPY t FROM LOCAL '" + data + "' EXCEPTIONS '" + exceptions + "'";
    // Common start of the options: the verification succeeds in each case, and the rows differ in
    // what the server does afterwards.
    std::string base = R"("patterns": [)" + json(data) + R"(], "exceptions": )" + json(exceptions);
    // Rows that leave out mode load files. The block of 33554433 bytes is one more than 32 MiB, 32
    // * 1024 * 1024 = 33554432, so it tests the limit at its edge.
    struct Case {
        const char *name;
        std::string options;
        std::string error;
        bool removeDirectory;
        Mode mode = Mode::Files;
    } cases[] = {
        {"end of batch instead of a file request",
         base + R"(, "after_verify": [{"message": {"type": "J", "body": ""}}, "stall"])",
         "Unexpected message EndofBatch from server during COPY LOCAL, expected LoadNewFile", false},
        {"statement answered instead of a file request",
         base + R"(, "after_verify": [{"command_complete": "COPY 0"}])", "Message not found", false},
        {"file request instead of a standard-input batch",
         base + R"(, "after_verify": [{"message": {"type": "H", "text": ")" + data +
             R"("}}, "stall"])",
         "Unexpected message LoadNewFile from server during COPY LOCAL, expected InitiateStdinLoad",
         false, Mode::Stdin},
        {"file request instead of a block",
         base + R"(, "after_verify": [{"message": {"type": "H", "text": ")" + data +
             R"("}}, {"message": {"type": "H", "text": "x"}}, "stall"])",
         "Unexpected message LoadNewFile from server during COPY LOCAL, expected WriteFile", false},
        {"block above 32 MiB",
         base + R"(, "write_files": [{"file": )" + json(exceptions) + R"(, "size": 33554433}])",
         "WriteFile block of 33554433 bytes is larger than the limit of 33554432 bytes", false},
        {"block for a file that can no longer be opened",
         base + R"(, "write_files": [{"file": )" + json(exceptions) + R"(, "text": "x"}])",
         "Could not open file [" + exceptions + "] for appending", true},
    };
    for (const Case &c : cases) {
        // The row with removeDirectory deletes the directory, so it is created again whenever it
        // is missing; the test does not depend on the order of the rows.
        ASSERT_TRUE(exists(dir_.file("sub")) || mkdir(dir_.file("sub").c_str(), 0700) == 0);
        Conn conn = start(c.options);
        // Rows that load files do not read this stream. Making it for every row keeps the loop
        // free of a second path.
        FILE *input = tmpfile();
        ASSERT_NE(input, nullptr);
        fputs("1\n", input);
        rewind(input);
        StdioLoadSource stdinSource(input);
        Outcome out = runLoad(conn.get(), statement, c.mode == Mode::Files ? source_ : stdinSource,
                              c.mode, [&] {
                                  // rmdir succeeds only on an empty directory, which holds because
                                  // the verification leaves no exceptions file behind. The later
                                  // attempt to append then has no directory to create the file in.
                                  if (c.removeDirectory) rmdir(dir_.file("sub").c_str());
                              });
        fclose(input);
        EXPECT_EQ(out.error, c.error) << c.name;
        // A rejected message must not leave even an empty file behind.
        EXPECT_FALSE(exists(exceptions)) << c.name;
    }
}

// True when the connection runs a plain query again.
bool answersSelect(PGconn *conn)
{
    // A new command works only when the previous statement has been read to its end, so the tests
    // use this to show that a refused load left nothing pending.
    Result select(PQexec(conn, "select 1"));
    return select && PQgetResultStatus(select.get()) == PGRES_TUPLES_OK &&
           PQconnectionState(conn) == CONN_READY;
}

// Writes each byte as two lower-case digits, high half first, so a newline becomes 0a. The loop
// variable is unsigned because a negative char would give an index outside the digits.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const std::string kNotRequested =
    "ERROR :  COPY LOCAL failed: COPY LOCAL was not requested by the statement\n";

// A server that answers ordinary statements with a load naming the statement's literals
// (or a star) gets the client's refusal, and the statement ends with the server's error:
// nothing is read, created, truncated or written.
TEST_F(BulkloadTest, OrdinaryStatementsAnsweredWithALoadGetTheServersErrorAndTouchNothing)
{
    // The files stand for data that the statements only mention as values. None of the statements
    // is a COPY with LOCAL, so a load in answer to them has no basis.
    std::string secret = dir_.write("id_rsa", "private key\n");
    std::string thesis = dir_.write("thesis.tex", "three years\n");
    std::string star = dir_.file("*");
    // load holds what the server tries: to read a file named by the statement, to expand a star,
    // or to start an output file afresh. The last row is a COPY, but one whose file lies on the
    // server's side.
    struct Case {
        const char *name;
        std::string statement;
        std::string load;  // bulk_load options
    } cases[] = {
        {"select naming a key file", "SELECT owner FROM keys WHERE path = '" + secret + "'",
         R"("patterns": [)" + json(secret) + "]"},
        {"select with a star", "select '" + star + "'", R"("patterns": [)" + json(star) + "]"},
        {"delete naming the exceptions file", "DELETE FROM docs WHERE path = '" + thesis + "'",
         R"("exceptions": )" + json(thesis) + R"(, "write_files": [{"file": )" + json(thesis) +
             R"(, "text": "x"}])"},
        {"update naming the rejected-data file", "UPDATE docs SET x = 1 WHERE path = '" + thesis + "'",
         R"("rejected_data": )" + json(thesis)},
        {"COPY without LOCAL", "COPY t FROM '" + secret + "'", R"("patterns": [)" + json(secret) + "]"},
    };
    for (const Case &c : cases) {
        // The rule matches the statement's full text instead of the COPY prefix used by start,
        // because most of these statements begin with another word.
        Conn conn = startRules(R"({"match": )" + json(c.statement) + R"(, "reply": [{"bulk_load": {)" +
                               c.load + "}}]}");
        Result r(PQexec(conn.get(), c.statement.c_str()));
        // Stops the test when there is no result, since the next lines read its status and text.
        ASSERT_NE(r, nullptr) << c.name << ": " << PQerrorText(conn.get());
        EXPECT_EQ(PQgetResultStatus(r.get()), PGRES_FATAL_ERROR) << c.name;
        EXPECT_EQ(PQgetResultErrorText(r.get()), kNotRequested) << c.name;
        EXPECT_STREQ(PQerrorText(conn.get()), kNotRequested.c_str()) << c.name;
        EXPECT_TRUE(answersSelect(conn.get())) << c.name;
        // A single refusal and nothing else: no announcement, which would already have told the
        // server the names and sizes of files.
        EXPECT_EQ(summary(loadRecords(conn)),
                  "f {\"reason\": \"COPY LOCAL was not requested by the statement\"}\n")
            << c.name;
        EXPECT_EQ(readFile(secret), "private key\n") << c.name;
        EXPECT_EQ(readFile(thesis), "three years\n") << c.name;
    }
}

// A server that does not wait for the answer: whatever it sends of the refused load is passed
// over, and its own error ends the statement.
TEST_F(BulkloadTest, TheRestOfARefusedLoadIsPassedOver)
{
    std::string victim = dir_.write("victim.log", "precious\n");
    // The length is passed with the literal because it begins with a NUL, where a plain conversion
    // from a C string would stop. The same holds for the block below.
    std::string verify = std::string("\0\1", 2) + victim + '\0' + victim + '\0' + '\0';
    std::string block = victim + '\0' + std::string("\0\0\0\2xy", 6);
    // The server sends the request, a file request, a block, an end of batch and an end of load in
    // one go, without waiting for the refusal. The client has to skip all of them and act only on
    // the final error.
    Conn conn = startRules(R"({"match": "select 2", "reply": [
        {"message": {"type": "F", "body": ")" + hex(verify) + R"("}},
        {"message": {"type": "H", "text": )" + json(victim) + R"(}},
        {"message": {"type": "O", "body": ")" + hex(block) + R"("}},
        {"message": {"type": "J", "body": ""}}, {"message": {"type": "c", "body": ""}},
        {"error": {"C": "57014", "M": "load abandoned"}}]})");
    Result r(PQexec(conn.get(), "select 2"));
    ASSERT_NE(r, nullptr) << PQerrorText(conn.get());
    EXPECT_EQ(PQgetResultStatus(r.get()), PGRES_FATAL_ERROR);
    // The text is the server's own, not the COPY LOCAL failure built from a refusal, which shows
    // that the reader got past the rest of the load to the real end.
    EXPECT_STREQ(PQgetResultErrorText(r.get()), "ERROR :  load abandoned\n");
    EXPECT_TRUE(answersSelect(conn.get()));
    EXPECT_EQ(readFile(victim), "precious\n");
}

// A caller that runs the driver whenever a load starts: the driver serves only the loads of
// the text's own COPY ... FROM LOCAL statements, one load per statement, with each
// statement's own names; after its refusal the caller ends the exchange with
// PQrefuseBulkLoad and the connection goes on.
TEST_F(BulkloadTest, TheDriverServesEachCopyLocalStatementOfTheTextOnce)
{
    // The files differ in name so that a load can be tied to its statement: with the text copyA;
    // copyB the second load may name b.csv, but no longer a.csv.
    std::string a = dir_.write("a.csv", "1\n");
    std::string b = dir_.write("b.csv", "2\n3\n");
    std::string secret = dir_.write("id_rsa", "private key\n");
    std::string copyA = "COPY t FROM LOCAL '" + a + "'";
    std::string copyB = "COPY t FROM LOCAL '" + b + "'";
    // Builds the rule for one statement of the text: when exactly this statement arrives, start a
    // load that names this pattern. The two may disagree on purpose.
    auto rule = [](const std::string &statement, const std::string &pattern) {
        return R"({"match": )" + json(statement) + R"(, "reply": [{"bulk_load": {"patterns": [)" +
               json(pattern) + "]}}]}";
    };
    std::string notAsked = "COPY LOCAL: the server started a bulk load the statement did not ask for";
    struct Case {
        const char *name;
        std::string text;
        std::string rules;
        // One entry per load, so the length also fixes how many loads reach the caller.
        std::vector<std::string> outcomes;  // of each load in turn: "" or the driver's text
    } cases[] = {
        {"two statements, two loads", copyA + "; " + copyB, rule(copyA, a) + ", " + rule(copyB, b),
         {"", ""}},
        {"the second load naming the first statement's file", copyA + "; " + copyB,
         rule(copyA, a) + ", " + rule(copyB, a),
         {"", "COPY LOCAL: the server named the file [" + a +
                  "], which is not a FROM LOCAL file of the statement"}},
        {"a load after the text's only COPY", copyA + "; select '" + secret + "'",
         rule(copyA, a) + ", " + rule("select '" + secret + "'", secret), {"", notAsked}},
        {"a load for a select", "select '" + secret + "'", rule("select '" + secret + "'", secret),
         {notAsked}},
    };
    for (const Case &c : cases) {
        Conn conn = startRules(c.rules);
        ASSERT_EQ(PQsendSimpleQuery(conn.get(), c.text.c_str()), 1) << c.name;
        std::vector<std::string> outcomes;
        // The loop runs until the null that ends the whole text, not just one statement. A load
        // that is neither served nor refused would keep it from getting there.
        while (PGqueryResult *res = PQnextResult(conn.get())) {
            Result r(res);
            if (PQgetResultStatus(res) != PGRES_COPY_MESSAGE)
                continue;
            try {
                // A new driver is made for each load, so the knowledge of which statement comes
                // next cannot live in the driver object.
                Bulkload load(source_, conn.get());
                load.answerVerifyRequest(PQcopyMessageLength(res));
                load.loadFiles(conn.get());
                outcomes.push_back("");
            } catch (const ClientException &e) {
                outcomes.push_back(e.what());
                // Without this the exchange would stay open after the exception. The server now
                // answers with an error, which the loop reads and skips as a result of another
                // status.
                EXPECT_EQ(PQrefuseBulkLoad(conn.get(), "refused"), 1) << c.name;
            }
        }
        EXPECT_EQ(outcomes, c.outcomes) << c.name;
        EXPECT_TRUE(answersSelect(conn.get())) << c.name;
        conn.reset();
        server_->stop();
        std::string sent;
        for (const RecordEntry &e : server_->records({"message"}))
            if (e.field("during") == "bulk_load")
                sent += e.field("type");
        // An announcement is sent exactly when the first load was accepted. In the second row, for
        // instance, it comes from a.csv before the next load is refused.
        EXPECT_EQ(sent.find('F') != std::string::npos, c.outcomes[0].empty()) << c.name;
        // The last message is the refusal exactly when the last load was refused; a served load
        // ends with another type.
        EXPECT_EQ(sent.back() == 'f', !c.outcomes.back().empty()) << c.name << ": " << sent;
    }
    EXPECT_EQ(readFile(secret), "private key\n");
}

// A load the caller does not serve: refused by the caller, or by the next command, and the
// connection goes on (it used to answer every later command with "no COPY in progress").
TEST_F(BulkloadTest, AnUnservedLoadIsRefusedAndTheConnectionGoesOn)
{
    std::string data = dir_.write("d.csv", "1\n");
    std::string statement = "COPY t FROM LOCAL '" + data + "'";
    // refuse separates the two meanings of a null reason: a refusal with the default text, or no
    // refusal at all, where the next command has to clear the load away.
    struct Case {
        const char *name;
        const char *reason;  // passed to PQrefuseBulkLoad; the next command refuses when unset
        bool refuse;
        std::string error;   // of the statement, after the refusal
        std::string sent;    // the reason the server received
    } cases[] = {
        {"refused with a reason", "not today", true, "ERROR :  COPY LOCAL failed: not today\n",
         "not today"},
        {"refused without one", nullptr, true,
         "ERROR :  COPY LOCAL failed: COPY LOCAL refused by the client\n",
         "COPY LOCAL refused by the client"},
        {"left to the next command", nullptr, false, "", "COPY terminated by new PQexec"},
    };
    for (const Case &c : cases) {
        Conn conn = start(R"("patterns": [)" + json(data) + "]");
        {
            // The block frees the request's result before the load is refused. The load belongs to
            // the connection, not to this result, so it is still open afterwards.
            Result first(PQexec(conn.get(), statement.c_str()));
            ASSERT_EQ(PQgetResultStatus(first.get()), PGRES_COPY_MESSAGE) << c.name;
            EXPECT_EQ(PQinBulkLoad(conn.get()), 1) << c.name;
        }
        if (c.refuse) {
            ASSERT_EQ(PQrefuseBulkLoad(conn.get(), c.reason), 1) << c.name;
            Result error(PQnextResult(conn.get()));
            ASSERT_NE(error, nullptr) << c.name;
            EXPECT_EQ(PQgetResultStatus(error.get()), PGRES_FATAL_ERROR) << c.name;
            EXPECT_EQ(PQgetResultErrorText(error.get()), c.error) << c.name;
            // The error must be the only result; the null shows that the statement is over before
            // the select is sent.
            EXPECT_EQ(PQnextResult(conn.get()), nullptr) << c.name;
        }
        // For the third row this select does two things: it ends the open load with a refusal of
        // its own, then has to return its own row and not the error of the abandoned statement.
        EXPECT_TRUE(answersSelect(conn.get())) << c.name << ": " << PQerrorText(conn.get());
        EXPECT_EQ(summary(loadRecords(conn)), "f {\"reason\": \"" + c.sent + "\"}\n") << c.name;
    }

    // Nothing to refuse.
    Conn conn = start(R"("patterns": [)" + json(data) + "]");
    // On a connection without a load the call returns -1 and sets the error text. A null
    // connection gives -1 too, and the query at the end shows that the failed call did no harm to
    // the connection.
    EXPECT_EQ(PQrefuseBulkLoad(conn.get(), "x"), -1);
    EXPECT_STREQ(PQerrorText(conn.get()), "no COPY LOCAL in progress\n");
    EXPECT_EQ(PQrefuseBulkLoad(nullptr, "x"), -1);
    EXPECT_TRUE(answersSelect(conn.get()));
}

// After the driver gave up in the middle of a load, PQrefuseBulkLoad (or the next command)
// ends it, and the connection goes on.
TEST_F(BulkloadTest, ALoadTheDriverGaveUpOnIsEndedByTheRefusal)
{
    // The verification names d.csv and succeeds; the server then asks for other.csv. The driver
    // thus stops after its announcement, with the load half done on both sides.
    std::string data = dir_.write("d.csv", "1\n");
    std::string other = dir_.write("other.csv", "secret\n");
    std::string statement = "COPY t FROM LOCAL '" + data + "'";
    // Runs the same failure twice: once ended by the caller's refusal, once left open, so that the
    // select has to end it.
    for (bool explicitRefusal : {true, false}) {
        Conn conn = start(R"("patterns": [)" + json(data) + R"(], "files": [)" + json(other) + "]");
        Outcome out = runLoad(conn.get(), statement, source_, Mode::Files);
        EXPECT_EQ(out.error, "COPY LOCAL: the server asked for the file [" + other +
                                 "], which is not one of the verified files");
        if (explicitRefusal) {
            ASSERT_EQ(PQrefuseBulkLoad(conn.get(), "gave up"), 1);
            Result error(PQnextResult(conn.get()));
            EXPECT_EQ(PQgetResultErrorText(error.get()),
                      std::string("ERROR :  COPY LOCAL failed: gave up\n"));
            EXPECT_EQ(PQnextResult(conn.get()), nullptr);
        }
        // Covers both rounds. In the second one nothing was read after the exception, so the
        // leftover exchange must be ended before the query can be answered.
        EXPECT_TRUE(answersSelect(conn.get())) << explicitRefusal;
        EXPECT_EQ(readFile(other), "secret\n");
    }
}

// The exceptions and rejected-data files are never opened through a symbolic link and are
// only regular files: a planted link, pipe or directory fails the load and its target is
// left as it was. A hard link only loses its name when the file starts afresh.
TEST_F(BulkloadTest, ExceptionsFilesAreNeverOpenedThroughALink)
{
    std::string data = dir_.write("d.csv", "1\n");
    // The file that the planted links lead to. If an open followed a link, this text would be
    // truncated or appended to, so it is compared after every case.
    std::string victim = dir_.write("victim.log", "precious\n");
    std::string target = dir_.file("target.log");  // a dangling link points here
    std::string exceptions = dir_.file("exc.log");
    std::string statement = "COPY t FROM LOCAL '" + data + "' EXCEPTIONS '" + exceptions + "'";
    std::string options = R"("patterns": [)" + json(data) + R"(], "exceptions": )" +
                          json(exceptions) + R"(, "write_files": [{"file": )" + json(exceptions) +
                          R"(, "text": "new\n"}])";
    // The text of the failures found during the verification. A link planted afterwards is met
    // only when a block is to be written, so that case has the text for appending.
    std::string cannotWrite = "Could not open file [" + exceptions + "] for writing";
    // plant and later are empty functions when a case has nothing to do at that moment, so they
    // are tested before they are called. An assertion that fails inside them leaves only the
    // closure, not the test.
    struct Case {
        const char *name;
        std::function<void()> plant;  // before the statement
        std::function<void()> later;  // between the verification and the load
        std::string error;
        std::string exceptionsText;   // what the name holds afterwards ("" when not a file)
    } cases[] = {
        {"a link to an existing file", [&] { ASSERT_EQ(symlink(victim.c_str(), exceptions.c_str()), 0); },
         {}, cannotWrite, ""},
        {"a dangling link", [&] { ASSERT_EQ(symlink(target.c_str(), exceptions.c_str()), 0); }, {},
         cannotWrite, ""},
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(exceptions.c_str(), 0600), 0); }, {}, cannotWrite, ""},
        {"a directory", [&] { ASSERT_EQ(mkdir(exceptions.c_str(), 0700), 0); }, {}, cannotWrite, ""},
        {"a link planted after the verification", {},
         [&] { ASSERT_EQ(symlink(victim.c_str(), exceptions.c_str()), 0); },
         "Could not open file [" + exceptions + "] for appending", ""},
        {"a hard link", [&] { ASSERT_EQ(link(victim.c_str(), exceptions.c_str()), 0); }, {}, "",
         "new\n"},
    };
    for (const Case &c : cases) {
        // Clears away what the previous case planted under this name. For a link this removes the
        // link and not its target.
        remove(exceptions.c_str());
        rmdir(exceptions.c_str());
        if (c.plant) c.plant();
        Conn conn = start(options);
        Outcome out = runLoad(conn.get(), statement, source_, Mode::Files, [&] {
            if (c.later) c.later();
        });
        EXPECT_EQ(out.error, c.error) << c.name;
        // In the hard link case both names share one file. Its text survives because the start
        // afresh drops the name and creates a new file; truncating in place would have emptied
        // this one as well.
        EXPECT_EQ(readFile(victim), "precious\n") << c.name;
        // Creating a file through a dangling link would bring its target into being, so the target
        // must still be missing.
        EXPECT_FALSE(exists(target)) << c.name;
        // lstat below describes the link itself, where stat would describe the target.
        struct stat status;
        if (!c.exceptionsText.empty()) {
            EXPECT_EQ(readFile(exceptions), c.exceptionsText) << c.name;
        } else if (lstat(exceptions.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            // readlink adds no terminating NUL, so the array starts zeroed and one byte is held
            // back from the size.
            char linkTarget[4096] = {};
            EXPECT_GT(readlink(exceptions.c_str(), linkTarget, sizeof linkTarget - 1), 0) << c.name;
        }
    }
}

// canCreate only tests: an existing file keeps its contents, a missing one stays missing,
// and a link is refused without touching its target.
TEST_F(BulkloadTest, CanCreateChangesNothing)
{
    // canCreate is called without a connection or a driver. It returns nothing when a file could
    // be written and throws otherwise, so the first two calls pass simply by returning.
    std::string kept = dir_.write("kept.log", "contents\n");
    std::string missing = dir_.file("missing.log");
    std::string link = dir_.file("link.log");
    ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
    Bulkload::canCreate(kept);
    EXPECT_EQ(readFile(kept), "contents\n");
    Bulkload::canCreate(missing);
    EXPECT_FALSE(exists(missing));
    try {
        // The link leads to a file that could be written, so the refusal is due to the link and
        // not to its target.
        Bulkload::canCreate(link);
        ADD_FAILURE() << "a link was accepted";
    } catch (const ClientException &e) {
        EXPECT_STREQ(e.what(), ("Could not open file [" + link + "] for writing").c_str());
        EXPECT_EQ(e.operation(), "canCreate");
    }
    EXPECT_EQ(readFile(kept), "contents\n");
}

}  // namespace

namespace {

// The same exchange against the test server's PostgreSQL-backed mode: the rows land in a
// real database, and the rows it refuses come back to the exceptions and rejected-data files.
class BulkloadPostgresTest : public BulkloadTest {
  protected:
    // Like startRules, but with a server that executes the statements, so no rules are given and
    // the tests create their own tables.
    Conn startPostgres()
    {
        server_ = std::make_unique<TestServer>();
        EXPECT_TRUE(server_->startNamed("postgres.py"));
        Conn conn(PQopen((server_->hostAndPort() + " sslmode=disable").c_str()));
        EXPECT_EQ(PQconnectionState(conn.get()), CONN_READY) << PQerrorText(conn.get());
        return conn;
    }

    // Runs a query that must give exactly one row and returns its first column. Anything else
    // comes back as "failed: " and the connection's error text, which then shows up in the
    // caller's comparison. The value is copied into the returned string before the result is
    // freed.
    std::string value(PGconn *conn, const std::string &query)
    {
        Result r(PQexec(conn, query.c_str()));
        if (!r || PQgetResultStatus(r.get()) != PGRES_TUPLES_OK || PQrowCount(r.get()) != 1)
            return "failed: " + std::string(PQerrorText(conn));
        return PQvalue(r.get(), 0, 0);
    }
};

TEST_F(BulkloadPostgresTest, RowsLandInTheDatabaseAndRefusedRowsComeBack)
{
    Conn conn = startPostgres();
    Result created(PQexec(conn.get(), "create table t (id integer, name text)"));
    ASSERT_EQ(PQgetResultStatus(created.get()), PGRES_COMMAND_OK) << PQerrorText(conn.get());
    // Six rows in two files: x is no integer, and the line with 5 lacks its name, so four rows are
    // left for "COPY 4".
    dir_.write("a.csv", "1,one\n2,two\nx,bad\n3,three\n");
    dir_.write("b.csv", "4,four\n5\n");
    // The output files end in .log and .txt, so this pattern does not pick them up as data.
    std::string pattern = dir_.file("*.csv");
    std::string exceptions = dir_.file("exc.log");
    std::string rejected = dir_.file("rej.txt");

    Outcome out = runLoad(conn.get(),
                          "COPY t FROM LOCAL '" + pattern + "' DELIMITER ',' EXCEPTIONS '" +
                              exceptions + "' REJECTED DATA '" + rejected + "'",
                          source_, Mode::Files);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tag, "COPY 4");
    EXPECT_EQ(value(conn.get(), "select string_agg(name, ',' order by id) from t"),
              "one,two,three,four");
    // The refused rows of both files are collected in one file, in the order of loading and as
    // they stood in the data.
    EXPECT_EQ(readFile(rejected), "x,bad\n5\n");
    EXPECT_EQ(readFile(exceptions), "line 3: invalid input syntax for type integer: \"x\"\n"
                                    "line 2: missing data for column \"name\"\n");

    // A second load on the same connection, now from a stream, shows that the first one was
    // completed. It adds 2 rows to the 4 already there, hence the count of 6.
    FILE *input = tmpfile();
    fputs("6,six\n7,seven\n", input);
    rewind(input);
    StdioLoadSource stdinSource(input);
    out = runLoad(conn.get(), "COPY t FROM LOCAL STDIN DELIMITER ','", stdinSource, Mode::Stdin);
    fclose(input);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tag, "COPY 2");
    EXPECT_EQ(value(conn.get(), "select count(*) from t"), "6");
}

TEST_F(BulkloadPostgresTest, WithoutRejectionFilesARefusedRowFailsTheWholeStatement)
{
    Conn conn = startPostgres();
    Result created(PQexec(conn.get(), "create table t (id integer)"));
    ASSERT_EQ(PQgetResultStatus(created.get()), PGRES_COMMAND_OK) << PQerrorText(conn.get());
    std::string good = dir_.write("1.txt", "1\n2\n");
    std::string bad = dir_.write("2.txt", "3\nfour\n");
    Outcome out = runLoad(conn.get(), "COPY t FROM LOCAL '" + good + "', '" + bad + "'", source_,
                          Mode::Files);
    EXPECT_EQ(out.error, "server: ERROR :  invalid input syntax for type integer: \"four\"\n"
                         "CONTEXT:  COPY t, line 2, column id: \"four\"\n");
    // The error already ended the statement; nothing more may be pending before the count is
    // queried.
    Result rest(PQnextResult(conn.get()));
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(value(conn.get(), "select count(*) from t"), "0") << "the first file's rows are undone";
}

}  // namespace
