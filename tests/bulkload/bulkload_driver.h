// Runs the client side of a COPY LOCAL exchange against an arbitrary server byte stream: the
// statement names files in a scratch directory, the stream is fed straight into the
// connection's input, and either the whole driver (files or standard input) or the message
// readers alone take the handed-over messages. What the client sends goes out over a socket
// pair whose server end only reads it (and is shut for writing unless keepOpen, so that a call
// that needs more than the stream sees its end). Only ClientException and
// ServerException may come out; the connection must then come to an end of its results.
// Used by the robustness tests and the fuzz harness; no gtest.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bulkload/Bulkload.h"
#include "bulkload/Messages.h"
#include "core/conn.h"
#include "connect/connection.h"
#include "core/result.h"
#include "protocol/dispatch.h"
#include "protocol/input_buffer.h"
#include "zembra_client.h"

namespace robust {

inline volatile unsigned bulkReadSink;

// The scratch directory the statement's files live in: fixed for the fuzz harness, so that
// its seeds can name it; a test sets a private one.
inline const char kBulkDir[] = "/tmp/zembra-robust-bulkload";
inline std::string bulkDir = kBulkDir;

inline std::string bulkPath(const char *name) { return bulkDir + "/" + name; }

inline std::string bulkStatement()
{
    return "COPY t FROM LOCAL '" + bulkPath("a*.csv") + "', '" + bulkPath("b.csv") +
           "' EXCEPTIONS '" + bulkPath("exc") + "' REJECTED DATA '" + bulkPath("rej") + "'";
}

// Creates the directory with two files matching the pattern and one more file. Without data
// the files are empty: the driver then sends no data and so never reads the input between
// the server's messages, which lets a stream whose server end is already shut reach every
// step of the exchange.
inline bool prepareBulkDir(bool withData = true)
{
    mkdir(bulkDir.c_str(), 0700);
    for (const char *name : {"a1.csv", "a2.csv", "b.csv"}) {
        FILE *f = fopen(bulkPath(name).c_str(), "wb");
        if (f == nullptr)
            return false;
        if (withData)
            fputs("1,one\n2,two\n", f);
        fclose(f);
    }
    return true;
}

enum class BulkMode { Files, Stdin, Readers };

class BulkRun {
  public:
    ~BulkRun()
    {
        if (peer >= 0)
            close(peer);
        PQdisconnect(conn);
    }

    // False with a reason in `failure` when something other than the two bulk-load exceptions
    // came out or the results never ended.
    // With keepOpen the server's end stays open: a complete exchange then runs as against a
    // live server (which never closes while the client sends), but a stream that stops early
    // would be waited on for ever.
    bool run(const std::string &stream, BulkMode mode, bool keepOpen = false)
    {
        conn = pqNewConnection();
        int fds[2];
        if (conn == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            failure = "set-up failed";
            return false;
        }
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        conn->socketFd = fds[0];
        peer = fds[1];
        conn->connState = CONN_READY;
        conn->protocolVersion = 0x30006;
        conn->queryState = QUERY_BUSY;
        conn->pendingQueryKind = KIND_SIMPLE;
        conn->lastStatementText.reset(strdup(bulkStatement().c_str()));
        conn->noticeHandlers.receiver = [](void *, const PGqueryResult *) {};
        if (pqInputFeed(conn, stream.data(), stream.size()) != 0) {
            failure = "set-up failed";
            return false;
        }
        if (!keepOpen)
            shutdown(peer, SHUT_WR);

        try {
            if (mode == BulkMode::Readers)
                readAll();
            else
                drive(mode);
        } catch (const ClientException &e) {
            outcome = e.what();
        } catch (const ServerException &e) {
            outcome = std::string("server: ") + PQgetResultErrorText(e.result);
            PQfreeResult(e.result);
        } catch (...) {
            failure = "an exception of another type";
            return false;
        }
        return settle();
    }

    std::string failure;
    PGconn *conn = nullptr;
    // What the load came to: "" when it finished, else the exception's text ("server: " and
    // the error text for a ServerException).
    std::string outcome;
    std::string finalTag;  // command tag of the load's final result
    std::string stdinData;  // what a standard-input load reads (none by default)

  private:
    static void touch(const char *text) { bulkReadSink = static_cast<unsigned>(strlen(text)); }

    void drainPeer()
    {
        char sink[4096];
        while (recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }

    // As the Python layer does it: the first result must be the verification request.
    void drive(BulkMode mode)
    {
        PGqueryResult *first = PQnextResult(conn);
        int kind = PQcopyMessageType(first);
        int length = PQcopyMessageLength(first);
        bool verify = PQgetResultStatus(first) == PGRES_COPY_MESSAGE &&
                      kind == BULK_VERIFY_LOAD_FILES;
        PQfreeResult(first);
        if (!verify) {
            outcome = "no verification request";
            return;
        }
        FILE *input = stdinData.empty()
                          ? fopen("/dev/null", "r")
                          : fmemopen(const_cast<char *>(stdinData.data()), stdinData.size(), "r");
        if (input == nullptr)
            return;
        struct Closer {
            FILE *f;
            ~Closer() { fclose(f); }
        } closer{input};
        StdioLoadSource source(input);
        Protocol::Bulkload load(source, conn, 16);
        load.answerVerifyRequest(length);
        drainPeer();
        if (mode == BulkMode::Files)
            load.loadFiles(conn);
        else
            load.loadStdin(conn);
        PGqueryResult *final = load.takeFinalResult();
        finalTag = final != nullptr ? PQcommandTag(final) : "";
        PQfreeResult(final);
    }

    // Every handed-over message is read with the reader of its kind (the readers of the other
    // kinds for the kinds without one); a reader that throws leaves the message to be passed
    // over by its length.
    void readAll()
    {
        for (int round = 0; round < 100000; ++round) {
            PGqueryResult *res = PQnextResult(conn);
            if (res == nullptr)
                return;
            bool handed = PQgetResultStatus(res) == PGRES_COPY_MESSAGE &&
                          conn->queryState == QUERY_COPY_MESSAGE;
            int kind = PQcopyMessageType(res);
            int length = PQcopyMessageLength(res);
            ExecStatusType status = PQgetResultStatus(res);
            PQfreeResult(res);
            // A COPY the stream starts outside the bulk load is ended as a caller would.
            if (status == PGRES_COPY_IN && PQfinishCopy(conn, "robustness") < 0)
                conn->queryState = QUERY_BUSY;
            if (!handed)
                continue;
            try {
                readOne(kind, length, round);
            } catch (const ClientException &e) {
                outcome = e.what();
            }
            // A reader that threw before it finished the message leaves it current.
            if (conn->input->inMessage)
                pqInputSkipMessage(conn->input);
            conn->queryState = QUERY_BUSY;
        }
        failure = "results never came to an end";
    }

    void readOne(int kind, int length, int round)
    {
        using namespace Protocol;
        switch (kind) {
        case BULK_VERIFY_LOAD_FILES: {
            VerifyLoadFiles m;
            readMessage(conn, m, length);
            break;
        }
        case BULK_LOAD_NEW_FILE: {
            LoadNewFile m;
            readMessage(conn, m, length);
            break;
        }
        case BULK_WRITE_FILE: {
            WriteFile m;
            readMessage(conn, m, length);
            touch(m.fileName.c_str());
            break;
        }
        case BULK_INITIATE_STDIN_LOAD: {
            InitiateStdinLoad m;
            readMessage(conn, m, length);
            break;
        }
        case BULK_END_OF_BATCH: {
            EndOfBatch m;
            readMessage(conn, m, length);
            break;
        }
        default: {
            // A kind read with a reader meant for another: they must fail cleanly too.
            if (round % 2 == 0) {
                WriteFile m;
                readMessage(conn, m, length);
            } else {
                EndOfLoad m;
                readMessage(conn, m, length);
            }
            break;
        }
        }
    }

    // After the load (or its failure) the results of the connection must come to an end, the
    // way a caller drains them before its next command.
    bool settle()
    {
        if (!failure.empty())
            return false;
        for (int round = 0; round < 100000; ++round) {
            drainPeer();
            if (conn->queryState == QUERY_COPY_MESSAGE) {
                // A message still handed over is passed over, as a caller that gives up on
                // the load would.
                InputBuffer *in = conn->input;
                if (in->inMessage && in->cursor == in->messageStart + 5)
                    pqInputSkipMessage(in);
                else
                    pqInputRewind(in);
                conn->queryState = QUERY_BUSY;
            }
            PGqueryResult *res = PQnextResult(conn);
            if (res == nullptr)
                return true;
            ExecStatusType status = PQgetResultStatus(res);
            PQfreeResult(res);
            if (status == PGRES_COPY_IN && PQfinishCopy(conn, "robustness") < 0)
                conn->queryState = QUERY_BUSY;
        }
        failure = "results never came to an end";
        return false;
    }

    int peer = -1;
};

}  // namespace robust
